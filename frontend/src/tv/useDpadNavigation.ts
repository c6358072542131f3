import { useEffect, useRef } from 'react';
import { nextInDirection, tvKey } from './keys';

export interface DpadOptions {
  root?: () => HTMLElement | null;
  initial?: () => HTMLElement | null;
  wrap?: boolean;
  onBack?(): void;
  onMenu?(): void;
  enabled?: boolean;
}

function visible(el: HTMLElement): boolean {
  for (let n: HTMLElement | null = el; n; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return false;
  }
  return true;
}

export function focusables(root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>('[data-tv-focusable]')].filter(
    (el) => !el.hasAttribute('data-tv-disabled') && visible(el),
  );
}

function typing(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (el as HTMLElement).isContentEditable;
}

// Remote-control focus for one screen.
export function useDpadNavigation(options: DpadOptions = {}) {
  const opts = useRef(options);
  opts.current = options;

  useEffect(() => {
    if (options.enabled === false) return;
    const set = () => focusables(opts.current.root?.() ?? document);
    const ensureFocus = () => {
      const items = set();
      if (items.length === 0 || items.includes(document.activeElement as HTMLElement)) return;
      (opts.current.initial?.() ?? items[0]).focus();
    };
    const onKey = (e: KeyboardEvent) => {
      const key = tvKey(e.key);
      if (!key) return;
      if (key === 'BACK') {
        if (typing(document.activeElement) && e.key === 'Backspace') return;
        if (opts.current.onBack) {
          e.preventDefault();
          opts.current.onBack();
        }
        return;
      }
      if (key === 'MENU') {
        opts.current.onMenu?.();
        return;
      }
      const items = set();
      const current = document.activeElement as HTMLElement | null;
      if (key === 'ENTER') {
        if (typing(current) || !current || !items.includes(current)) return;
        e.preventDefault();
        current.click();
        return;
      }
      if (typing(current)) return;
      e.preventDefault();
      if (!current || !items.includes(current)) {
        ensureFocus();
        return;
      }
      const others = items.filter((x) => x !== current);
      const i = nextInDirection(current.getBoundingClientRect(), others.map((x) => x.getBoundingClientRect()), key);
      if (i >= 0) others[i].focus();
      else if (opts.current.wrap) (key === 'UP' || key === 'LEFT' ? items[items.length - 1] : items[0]).focus();
    };
    window.addEventListener('keydown', onKey);
    const timer = setTimeout(ensureFocus, 0);
    return () => {
      window.removeEventListener('keydown', onKey);
      clearTimeout(timer);
    };
  }, [options.enabled]);
}
