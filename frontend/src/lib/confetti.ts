// A short confetti burst on a canvas laid over the page; the canvas goes
// away with the last particle.
export interface ConfettiOptions {
  particleCount?: number;
  spread?: number; // degrees
  origin?: { x: number; y: number }; // fractions of the window
  colors?: string[];
  ticks?: number;
  gravity?: number;
  decay?: number;
  startVelocity?: number;
}

function themeColors(): string[] {
  const style = getComputedStyle(document.documentElement);
  // the theme variables hold HSL components ("214 60% 43%")
  const read = (name: string, fallback: string) => {
    const v = style.getPropertyValue(name).trim();
    return v ? `hsl(${v})` : fallback;
  };
  return [read('--primary', '#2f6fb0'), read('--background', '#ffffff'), read('--accent', '#3bb7a9')];
}

export function originOf(element?: Element | null): { x: number; y: number } {
  if (!element || typeof window === 'undefined') return { x: 0.5, y: 0.5 };
  const r = element.getBoundingClientRect();
  return { x: (r.left + r.width / 2) / window.innerWidth, y: (r.top + r.height / 2) / window.innerHeight };
}

export function fireConfetti(options: ConfettiOptions = {}): void {
  if (typeof document === 'undefined') return;
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext?.('2d');
  if (!ctx) return;
  const {
    particleCount = 80,
    spread = 80,
    origin = { x: 0.5, y: 0.5 },
    ticks = 300,
    gravity = 1.2,
    decay = 0.94,
    startVelocity = 30,
  } = options;
  const colors = options.colors ?? themeColors();
  canvas.className = 'confetti-canvas';
  canvas.width = window.innerWidth;
  canvas.height = window.innerHeight;
  document.body.appendChild(canvas);
  const parts = Array.from({ length: particleCount }, (_, i) => {
    const angle = (-90 + (Math.random() - 0.5) * spread) * (Math.PI / 180);
    const v = startVelocity * (0.5 + Math.random() * 0.5);
    return {
      x: origin.x * canvas.width,
      y: origin.y * canvas.height,
      vx: Math.cos(angle) * v,
      vy: Math.sin(angle) * v,
      color: colors[i % colors.length],
      size: 5 + Math.random() * 5,
    };
  });
  let tick = 0;
  const frame = () => {
    tick++;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const fade = 1 - tick / ticks;
    for (const p of parts) {
      p.vx *= decay;
      p.vy = p.vy * decay + gravity;
      p.x += p.vx;
      p.y += p.vy;
      ctx.globalAlpha = Math.max(0, fade);
      ctx.fillStyle = p.color;
      ctx.fillRect(p.x, p.y, p.size, p.size * 0.6);
    }
    if (tick < ticks) requestAnimationFrame(frame);
    else canvas.remove();
  };
  requestAnimationFrame(frame);
}
