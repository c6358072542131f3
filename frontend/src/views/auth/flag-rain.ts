// The flag rain's physics, apart from drawing so it can be tested: balls
// falling under gravity, colliding, held by the side walls, bouncing on the
// floor.
export const rainFlags = [
  'us', 'gb', 'de', 'fr', 'jp', 'kr', 'cn', 'sg', 'au', 'br', 'ca', 'nl', 'it', 'es', 'se', 'in', 'ru', 'mx', 'ch', 'pl',
  'tr', 'ar', 'za', 'th', 'nz', 'be', 'at', 'no', 'dk', 'fi', 'ie', 'pt', 'gr', 'cz', 'hu', 'ro', 'ua', 'my', 'ph', 'vn',
] as const;

export const GRAVITY = 0.12;
export const RETENTION = 0.998;
export const RESTITUTION = 0.85;
export const PASSES = 3;
export const FIRST_WAVE = 8;
export const WAVE = 4;
export const WAVE_MS = 800;

export interface Ball {
  flag: string;
  r: number;
  x: number;
  y: number;
  vx: number;
  vy: number;
  active: boolean;
}

export const radiusOf = (index: number) => 18 + (index % 5) * 3;

export function makeBalls(width: number): Ball[] {
  return rainFlags.map((flag, i) => ({
    flag,
    r: radiusOf(i),
    x: radiusOf(i) + ((i * 97) % Math.max(1, width - 2 * radiusOf(i))),
    y: 0,
    vx: 0,
    vy: 0,
    active: false,
  }));
}

// Releases balls [from, to), staggered 60 px apart above the top.
export function release(balls: Ball[], from: number, to: number): void {
  for (let i = from; i < Math.min(to, balls.length); i++) {
    const b = balls[i];
    b.active = true;
    b.y = -b.r - (i - from) * 60;
    b.vx = 0;
    b.vy = 0;
  }
}

export function step(balls: Ball[], width: number, height: number): void {
  const live = balls.filter((b) => b.active);
  for (const b of live) {
    b.vy += GRAVITY;
    b.vx *= RETENTION;
    b.vy *= RETENTION;
    b.x += b.vx;
    b.y += b.vy;
  }
  for (let pass = 0; pass < PASSES; pass++) {
    for (let i = 0; i < live.length; i++) {
      for (let j = i + 1; j < live.length; j++) {
        const a = live[i];
        const c = live[j];
        const dx = c.x - a.x;
        const dy = c.y - a.y;
        const dist = Math.hypot(dx, dy) || 0.0001;
        const overlap = a.r + c.r - dist;
        if (overlap <= 0) continue;
        const nx = dx / dist;
        const ny = dy / dist;
        a.x -= (nx * overlap) / 2;
        a.y -= (ny * overlap) / 2;
        c.x += (nx * overlap) / 2;
        c.y += (ny * overlap) / 2;
        if (pass === 0) {
          const closing = (a.vx - c.vx) * nx + (a.vy - c.vy) * ny;
          if (closing > 0.2) {
            const impulse = (closing * (1 + RESTITUTION)) / 2;
            a.vx -= impulse * nx;
            a.vy -= impulse * ny;
            c.vx += impulse * nx;
            c.vy += impulse * ny;
          }
        }
      }
    }
    for (const b of live) {
      if (b.x < b.r) {
        b.x = b.r;
        b.vx = Math.abs(b.vx);
      } else if (b.x > width - b.r) {
        b.x = width - b.r;
        b.vx = -Math.abs(b.vx);
      }
      if (b.y > height - b.r) {
        b.y = height - b.r;
        b.vy = b.vy > 0.2 ? -b.vy * 0.7 : 0;
      }
    }
  }
}
