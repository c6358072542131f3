import { useEffect, useState } from 'react';
import { listen } from '../lib/bridge';

// One page-wide visible flag, fed by the shell's "window-visibility" event
// and the page's own visibility; the body's "window-hidden" class follows it.
let visible = true;
const users = new Set<(v: boolean) => void>();
let stopFeeds: (() => void) | null = null;

function set(v: boolean) {
  if (v === visible) return;
  visible = v;
  document.body.classList.toggle('window-hidden', !v);
  for (const u of [...users]) u(v);
}

function startFeeds() {
  const stopEvent = listen('window-visibility', (p) => {
    const v = (p as { visible?: unknown })?.visible;
    if (typeof v === 'boolean') set(v);
  });
  const onPage = () => set(document.visibilityState !== 'hidden');
  document.addEventListener('visibilitychange', onPage);
  return () => {
    stopEvent();
    document.removeEventListener('visibilitychange', onPage);
  };
}

export function isWindowVisible(): boolean {
  return visible;
}

export function useWindowVisibility(): boolean {
  const [v, setV] = useState(visible);
  useEffect(() => {
    users.add(setV);
    stopFeeds ??= startFeeds();
    setV(visible);
    return () => {
      users.delete(setV);
      if (users.size === 0 && stopFeeds) {
        stopFeeds();
        stopFeeds = null;
      }
    };
  }, []);
  return v;
}
