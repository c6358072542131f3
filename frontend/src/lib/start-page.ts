// index.html's start page (#start-page) lies over #root until the first
// render has put its own content there and that content's images are loaded,
// so the waiting mark does not blink when React takes over: the web view
// keeps no memory cache, so the render's icon is a new load of the same file.
// Checked on a timer, not on frames: a window that starts hidden gets none.
export const startPageLimitMs = 1000;
const checkEveryMs = 16;

export function releaseStartPage(
  doc: Document = document,
  loaded: (img: HTMLImageElement) => boolean = (img) => img.complete,
  limitMs: number = startPageLimitMs,
): void {
  const start = doc.getElementById('start-page');
  const root = doc.getElementById('root');
  if (!start || !root) return;
  const since = Date.now();
  const check = () => {
    const drawn = root.childElementCount > 0 && [...root.querySelectorAll('img')].every(loaded);
    if (drawn || Date.now() - since >= limitMs) start.remove();
    else setTimeout(check, checkEveryMs);
  };
  setTimeout(check, checkEveryMs);
}
