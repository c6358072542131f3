import type { CSSProperties } from 'react';

export function AppIcon({ size = 48, className = '', style }: { size?: number; className?: string; style?: CSSProperties }) {
  return <img src="/app-icon.png" width={size} height={size} alt="" className={className} style={style} draggable={false} />;
}
