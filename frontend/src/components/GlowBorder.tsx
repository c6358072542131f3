import type { ReactNode } from 'react';

export function GlowBorder({
  color = 'primary',
  pulse = false,
  rotate = false,
  children,
}: {
  color?: 'primary' | 'accent' | 'gradient';
  pulse?: boolean;
  rotate?: boolean;
  children: ReactNode;
}) {
  return (
    <div className={`glow glow-${color} ${pulse ? 'glow-pulse' : ''} ${rotate ? 'glow-rotate' : ''}`}>
      <div className="glow-inner">{children}</div>
    </div>
  );
}
