import { useEffect, useRef } from 'react';
import { AppIcon } from '../../components/AppIcon';
import { FIRST_WAVE, makeBalls, release, step, WAVE, WAVE_MS } from './flag-rain';

function FlagRain() {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext?.('2d');
    if (!el || !ctx) return;
    const width = (el.width = el.clientWidth || 400);
    const height = (el.height = el.clientHeight || 600);
    const balls = makeBalls(width);
    const images = new Map<string, HTMLImageElement>();
    for (const b of balls) {
      const img = new Image();
      img.src = `/flags/${b.flag}.svg`;
      images.set(b.flag, img);
    }
    release(balls, 0, FIRST_WAVE);
    let released = FIRST_WAVE;
    const waves = setInterval(() => {
      release(balls, released, released + WAVE);
      released += WAVE;
      if (released >= balls.length) clearInterval(waves);
    }, WAVE_MS);
    let frame = 0;
    const draw = () => {
      step(balls, width, height);
      ctx.clearRect(0, 0, width, height);
      for (const b of balls) {
        if (!b.active) continue;
        ctx.save();
        ctx.beginPath();
        ctx.arc(b.x, b.y, b.r, 0, Math.PI * 2);
        ctx.closePath();
        ctx.clip();
        const img = images.get(b.flag);
        if (img?.complete && img.naturalWidth > 0) {
          ctx.drawImage(img, b.x - b.r * 1.4, b.y - b.r, b.r * 2.8, b.r * 2);
        } else {
          ctx.fillStyle = '#3b4a6b';
          ctx.fillRect(b.x - b.r, b.y - b.r, b.r * 2, b.r * 2);
          ctx.fillStyle = '#fff';
          ctx.font = `${Math.round(b.r * 0.8)}px sans-serif`;
          ctx.textAlign = 'center';
          ctx.textBaseline = 'middle';
          ctx.fillText(b.flag.toUpperCase(), b.x, b.y);
        }
        ctx.restore();
        ctx.beginPath();
        ctx.arc(b.x, b.y, b.r, 0, Math.PI * 2);
        ctx.strokeStyle = 'rgba(255,255,255,0.35)';
        ctx.lineWidth = 2;
        ctx.stroke();
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      clearInterval(waves);
      cancelAnimationFrame(frame);
    };
  }, []);
  return <canvas ref={canvas} className="flag-rain" data-testid="flag-rain" />;
}

// The decorative right half of the sign-in layout, chosen by the back end.
export function AuthRightPanel({ variant }: { variant: number }) {
  if (variant === 2) {
    return (
      <div className="auth-right" data-variant="2">
        <FlagRain />
      </div>
    );
  }
  return (
    <div className="auth-right" data-variant={variant}>
      <div className="auth-glow glow-a" />
      <div className="auth-glow glow-b" />
      <div className="auth-ring ring-a" />
      <div className="auth-ring ring-b" />
      <div className="auth-right-body">
        <AppIcon size={72} />
        <h2>Secure Access</h2>
        <p>Protect your digital privacy with advanced encryption and secure tunneling.</p>
      </div>
    </div>
  );
}
