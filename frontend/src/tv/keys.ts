// The remote control's keys by what they do.
export type TvKey = 'UP' | 'DOWN' | 'LEFT' | 'RIGHT' | 'ENTER' | 'BACK' | 'MENU';

const table: Record<TvKey, string[]> = {
  UP: ['ArrowUp', 'Dpad-up'],
  DOWN: ['ArrowDown', 'Dpad-down'],
  LEFT: ['ArrowLeft', 'Dpad-left'],
  RIGHT: ['ArrowRight', 'Dpad-right'],
  ENTER: ['Enter', 'Dpad-center', ' '],
  BACK: ['Escape', 'Backspace', 'GoBack'],
  MENU: ['ContextMenu', 'Menu'],
};

export function tvKey(key: string): TvKey | null {
  for (const [name, keys] of Object.entries(table) as [TvKey, string[]][]) {
    if (keys.includes(key)) return name;
  }
  return null;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const TOLERANCE = 5;

// The next focus in a direction: candidates whose near edge lies beyond the
// focused element's far edge (5 px tolerance), scored by the gap plus half
// the offset of the centres across; the lowest wins.
export function nextInDirection(from: Rect, candidates: Rect[], dir: 'UP' | 'DOWN' | 'LEFT' | 'RIGHT'): number {
  const cx = (r: Rect) => (r.left + r.right) / 2;
  const cy = (r: Rect) => (r.top + r.bottom) / 2;
  let best = -1;
  let bestScore = Infinity;
  candidates.forEach((c, i) => {
    let gap: number;
    let across: number;
    switch (dir) {
      case 'UP':
        if (c.bottom > from.top + TOLERANCE) return;
        gap = from.top - c.bottom;
        across = Math.abs(cx(c) - cx(from));
        break;
      case 'DOWN':
        if (c.top < from.bottom - TOLERANCE) return;
        gap = c.top - from.bottom;
        across = Math.abs(cx(c) - cx(from));
        break;
      case 'LEFT':
        if (c.right > from.left + TOLERANCE) return;
        gap = from.left - c.right;
        across = Math.abs(cy(c) - cy(from));
        break;
      default:
        if (c.left < from.right - TOLERANCE) return;
        gap = c.left - from.right;
        across = Math.abs(cy(c) - cy(from));
    }
    const score = Math.max(0, gap) + across / 2;
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  });
  return best;
}
