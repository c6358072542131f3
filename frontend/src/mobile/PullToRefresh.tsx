import { useRef, useState, type ReactNode, type TouchEvent } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';

const THRESHOLD = 80;

// Pulled down from the top of its list, it runs the refresh.
export function PullToRefresh({ onRefresh, children }: { onRefresh(): Promise<unknown>; children: ReactNode }) {
  const { t } = useLanguage();
  const box = useRef<HTMLDivElement>(null);
  const start = useRef<number | null>(null);
  const [pull, setPull] = useState(0);
  const [phase, setPhase] = useState<'idle' | 'pulling' | 'ready' | 'refreshing' | 'done'>('idle');

  const onStart = (e: TouchEvent) => {
    if (phase === 'refreshing' || (box.current && box.current.scrollTop > 0)) return;
    start.current = e.touches[0].clientY;
  };
  const onMove = (e: TouchEvent) => {
    if (start.current === null) return;
    const distance = Math.min(THRESHOLD * 1.5, Math.max(0, (e.touches[0].clientY - start.current) / 2));
    setPull(distance);
    if (distance >= THRESHOLD && phase !== 'ready') {
      navigator.vibrate?.(10);
      setPhase('ready');
    } else if (distance < THRESHOLD) setPhase('pulling');
  };
  const onEnd = async () => {
    if (start.current === null) return;
    start.current = null;
    if (phase !== 'ready') {
      setPull(0);
      setPhase('idle');
      return;
    }
    setPhase('refreshing');
    setPull(THRESHOLD * 0.6);
    try {
      await onRefresh();
    } finally {
      setPhase('done');
      setTimeout(() => {
        setPull(0);
        setPhase('idle');
      }, 500);
    }
  };
  const label = phase === 'ready' ? 'release_to_refresh' : phase === 'refreshing' ? 'refreshing' : phase === 'done' ? 'refresh_success' : 'pull_to_refresh';
  return (
    <div ref={box} className="pull-box" onTouchStart={onStart} onTouchMove={onMove} onTouchEnd={() => void onEnd()}>
      {phase !== 'idle' ? (
        <div className="pull-indicator muted small" style={{ height: pull }}>
          {t(label)}
        </div>
      ) : null}
      {children}
    </div>
  );
}
