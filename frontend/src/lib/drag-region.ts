// The attribute the desktop shell looks for to let a press move the
// frameless window.
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

function mark(root: ParentNode): void {
  root.querySelectorAll('.drag-region').forEach((el) => el.setAttribute(DRAG_REGION_ATTRIBUTE, ''));
}

// Marks every ".drag-region" now and, batched to idle time, those added later.
export function watchDragRegions(root: HTMLElement = document.body): () => void {
  mark(root);
  const idle: (cb: () => void) => unknown =
    typeof window.requestIdleCallback === 'function' ? (cb) => window.requestIdleCallback(cb) : (cb) => setTimeout(cb, 50);
  let pending = false;
  const observer = new MutationObserver(() => {
    if (pending) return;
    pending = true;
    idle(() => {
      pending = false;
      mark(root);
    });
  });
  observer.observe(root, { childList: true, subtree: true });
  return () => observer.disconnect();
}
