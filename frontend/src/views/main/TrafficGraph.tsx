import { area, curveMonotoneX } from 'd3-shape';
import { useEffect, useRef, useState } from 'react';
import { useWindowVisibility } from '../../hooks/useWindowVisibility';
import { invoke, listen } from '../../lib/bridge';
import { logFailure } from '../../lib/frontend-logger';
import { emptyPoints, nextMaximum, ProxyCounter, pushPoint, type ConnectionCounters, type TrafficPoint } from '../../lib/traffic-graph';
import { TrafficStats, type Figures, type Mode } from './TrafficStats';


const width = 300;
const height = 80;

function Chart({ points, maximum }: { points: TrafficPoint[]; maximum: number }) {
  const top = Math.max(100, maximum * 2);
  const x = (i: number) => (i / (points.length - 1)) * width;
  const y = (v: number) => height - (Math.min(v, top) / top) * height;
  const shape = (pick: (p: TrafficPoint) => number) =>
    area<TrafficPoint>()
      .x((_, i) => x(i))
      .y0(height)
      .y1((p) => y(pick(p)))
      .curve(curveMonotoneX)(points) ?? '';
  return (
    <svg className="traffic-chart" viewBox={`0 0 ${width} ${height}`} preserveAspectRatio="none" data-testid="traffic-chart">
      <defs>
        <linearGradient id="grad-down" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor="#10b981" stopOpacity={0.4} />
          <stop offset="100%" stopColor="#10b981" stopOpacity={0} />
        </linearGradient>
        <linearGradient id="grad-up" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor="#6d4aff" stopOpacity={0.4} />
          <stop offset="100%" stopColor="#6d4aff" stopOpacity={0} />
        </linearGradient>
      </defs>
      <path d={shape((p) => p.download)} fill="url(#grad-down)" stroke="#10b981" strokeWidth={1.5} vectorEffect="non-scaling-stroke" />
      <path d={shape((p) => p.upload)} fill="url(#grad-up)" stroke="#6d4aff" strokeWidth={1.5} vectorEffect="non-scaling-stroke" />
    </svg>
  );
}

// Live traffic while connected and visible. Rates in proxy mode are the
// growth of the proxied connections' counters over the time actually passed
// between two events.
export function TrafficGraph({ active }: { active: boolean }) {
  const visible = useWindowVisibility();
  const [mode, setMode] = useState<Mode>('all');
  const [points, setPoints] = useState<TrafficPoint[]>(emptyPoints);
  const [maximum, setMaximum] = useState(100);
  const [current, setCurrent] = useState<Figures>({ upload: 0, download: 0 });
  const last = useRef<Record<Mode, Figures>>({ all: { upload: 0, download: 0 }, proxy: { upload: 0, download: 0 } });
  const counter = useRef(new ProxyCounter());
  const lastEventAt = useRef(0);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const visibleRef = useRef(visible);
  visibleRef.current = visible;

  useEffect(() => {
    if (!active) return;
    invoke('start_traffic_events').catch((e) => logFailure('start_traffic_events', e));
    const add = (f: Figures) => {
      setPoints((p) => pushPoint(p, { time: Date.now(), upload: f.upload, download: f.download }));
      setMaximum((m) => nextMaximum(m, f.upload, f.download));
      setCurrent(f);
    };
    const stop = listen('traffic-update', (payload) => {
      if (!visibleRef.current) return;
      const e = payload as { upload_speed?: number; download_speed?: number };
      const all = { upload: Number(e?.upload_speed ?? 0) / 1024, download: Number(e?.download_speed ?? 0) / 1024 };
      last.current.all = all;
      const now = performance.now();
      const seconds = lastEventAt.current ? (now - lastEventAt.current) / 1000 : 0;
      lastEventAt.current = now;
      if (modeRef.current === 'all') {
        add(all);
        return;
      }
      invoke<{ connections?: ConnectionCounters[] }>('get_connections').then(
        (reply) => {
          const g = counter.current.growth(reply?.connections ?? []);
          const f = seconds > 0 ? { upload: g.upload / seconds / 1024, download: g.download / seconds / 1024 } : { upload: 0, download: 0 };
          last.current.proxy = f;
          add(f);
        },
        () => add(last.current.proxy),
      );
    });
    return () => {
      stop();
      invoke('stop_traffic_events').catch((e) => logFailure('stop_traffic_events', e));
      setPoints(emptyPoints());
      setMaximum(100);
      setCurrent({ upload: 0, download: 0 });
      counter.current.reset();
      lastEventAt.current = 0;
      last.current = { all: { upload: 0, download: 0 }, proxy: { upload: 0, download: 0 } };
    };
  }, [active]);

  const switchMode = () => {
    const next: Mode = mode === 'all' ? 'proxy' : 'all';
    setMode(next);
    setPoints(emptyPoints());
    setMaximum(100);
    setCurrent(last.current[next]);
  };

  return (
    <div className="traffic" data-testid="traffic">
      <TrafficStats mode={mode} figures={current} onSwitchMode={switchMode} />
      <Chart points={points} maximum={maximum} />
    </div>
  );
}
