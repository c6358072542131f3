import { geoMercator, geoPath, type GeoPermissibleObjects } from 'd3-geo';
import { useEffect, useMemo, useRef, useState } from 'react';
import { feature } from 'topojson-client';
import type { ConnectionState } from '../../hooks/useConnection';
import { useWindowVisibility } from '../../hooks/useWindowVisibility';
import {
  clampZoom,
  defaultPosition,
  interpolate,
  isSmallFlight,
  mapTarget,
  positionOf,
  type Camera,
} from '../../lib/map-geometry';
import { logFailure } from '../../lib/frontend-logger';

// The world outline, fetched once per page.
let worldShapes: Promise<GeoPermissibleObjects | null> | null = null;
function loadWorld(): Promise<GeoPermissibleObjects | null> {
  worldShapes ??= fetch('/geo/countries-110m.json')
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    .then((topo: any) => feature(topo, topo.objects.countries) as unknown as GeoPermissibleObjects)
    .catch((e) => {
      logFailure('loading the world map', e);
      worldShapes = null;
      return null;
    });
  return worldShapes;
}

const css = (name: string, alpha = 1) => {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v ? `hsl(${v} / ${alpha})` : `rgba(128,128,128,${alpha})`;
};

export function MapVisualization({
  state,
  locationId,
  exitCountry,
  realCountry,
  countries,
}: {
  state: ConnectionState;
  locationId?: string;
  exitCountry?: string;
  realCountry?: string;
  countries: string[];
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [world, setWorld] = useState<GeoPermissibleObjects | null>(null);
  const [camera, setCamera] = useState<Camera>({ zoom: 4, center: defaultPosition });
  const [size, setSize] = useState({ w: 0, h: 0, dpr: 1 });
  const [tick, setTick] = useState(0);
  const visible = useWindowVisibility();
  // the theme's type from the body's class, so a theme change redraws
  const [isDark, setDark] = useState(() => !document.body.classList.contains('theme-light'));
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(!document.body.classList.contains('theme-light')));
    observer.observe(document.body, { attributes: true, attributeFilter: ['class'] });
    return () => observer.disconnect();
  }, []);
  const flight = useRef<number | null>(null);
  const cameraRef = useRef(camera);
  cameraRef.current = camera;
  const prevState = useRef(state);
  const prevExit = useRef(exitCountry);

  const target = mapTarget(locationId, exitCountry);
  const targetPos = useMemo(() => positionOf(target), [target]);
  const userPos = useMemo(() => positionOf(realCountry) ?? defaultPosition, [realCountry]);

  useEffect(() => {
    let alive = true;
    void loadWorld().then((w) => alive && setWorld(w));
    const once = setTimeout(() => setTick((n) => n + 1), 100);
    return () => {
      alive = false;
      clearTimeout(once);
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ w: el.clientWidth, h: el.clientHeight, dpr: window.devicePixelRatio || 1 });
    measure();
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    window.addEventListener('resize', measure);
    const media = window.matchMedia?.(`(resolution: ${window.devicePixelRatio}dppx)`);
    media?.addEventListener?.('change', measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', measure);
      media?.removeEventListener?.('change', measure);
    };
  }, []);

  const flyTo = (to: Camera) => {
    if (flight.current !== null) cancelAnimationFrame(flight.current);
    flight.current = null;
    const from = cameraRef.current;
    const goal = { zoom: clampZoom(to.zoom), center: to.center };
    if (isSmallFlight(from, goal)) {
      setCamera(goal);
      return;
    }
    const start = performance.now();
    const step = (now: number) => {
      const t = (now - start) / 800;
      setCamera(interpolate(from, goal, t));
      flight.current = t < 1 ? requestAnimationFrame(step) : null;
    };
    flight.current = requestAnimationFrame(step);
  };

  useEffect(() => () => {
    if (flight.current !== null) cancelAnimationFrame(flight.current);
  }, []);

  // Flights on the connection's changes.
  useEffect(() => {
    const before = prevState.current;
    const exitBefore = prevExit.current;
    prevState.current = state;
    prevExit.current = exitCountry;
    if (state === 'connected' && exitCountry && !exitBefore && targetPos) {
      flyTo({ zoom: 7, center: targetPos });
    } else if (state === 'disconnected' && before !== 'disconnected') {
      flyTo({ zoom: 4, center: userPos });
    } else if (state === 'connected' && targetPos) {
      const c = cameraRef.current.center;
      if (Math.abs(c[0] - targetPos[0]) + Math.abs(c[1] - targetPos[1]) > 1) flyTo({ zoom: 7, center: targetPos });
    } else if (state === 'disconnected' && flight.current === null) {
      const c = cameraRef.current.center;
      if (c[0] !== userPos[0] || c[1] !== userPos[1]) setCamera((cam) => ({ ...cam, center: userPos }));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state, exitCountry, target, userPos[0], userPos[1]]);

  useEffect(() => {
    const el = canvas.current;
    if (!el || !visible || size.w === 0 || size.h === 0) return;
    el.width = Math.round(size.w * size.dpr);
    el.height = Math.round(size.h * size.dpr);
    const ctx = el.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(size.dpr, 0, 0, size.dpr, 0, 0);
    ctx.clearRect(0, 0, size.w, size.h);
    const zoom = clampZoom(camera.zoom);
    const projection = geoMercator()
      .scale(100 * zoom)
      .center([camera.center[0], Math.min(85, camera.center[1] + 5)])
      .translate([size.w / 2, size.h / 2]);
    if (world) {
      const path = geoPath(projection, ctx);
      ctx.beginPath();
      path(world);
      ctx.fillStyle = isDark ? 'rgba(255,255,255,0.03)' : 'rgba(0,0,0,0.03)';
      ctx.fill();
      ctx.lineWidth = 0.8;
      ctx.strokeStyle = isDark ? 'rgba(255,255,255,0.25)' : 'rgba(0,0,0,0.15)';
      ctx.stroke();
    }
    const user = projection(userPos);
    const targetXY = targetPos ? projection(targetPos) : null;
    if (state !== 'disconnected' && user && targetXY) {
      const [x1, y1] = user;
      const [x2, y2] = targetXY;
      const dist = Math.hypot(x2 - x1, y2 - y1);
      const lift = Math.min(80, dist * 0.3);
      ctx.save();
      ctx.setLineDash([6, 4]);
      ctx.lineWidth = 3;
      ctx.strokeStyle = isDark ? 'rgba(16,185,129,0.6)' : 'rgba(16,185,129,0.8)';
      ctx.beginPath();
      ctx.moveTo(x1, y1);
      ctx.quadraticCurveTo((x1 + x2) / 2, (y1 + y2) / 2 - lift, x2, y2);
      ctx.stroke();
      ctx.restore();
    }
    const marker = (x: number, y: number, r: number, fill: string, outline: boolean) => {
      ctx.beginPath();
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.fillStyle = fill;
      ctx.fill();
      if (outline) {
        ctx.lineWidth = 2;
        ctx.strokeStyle = css('--background');
        ctx.stroke();
      }
    };
    const targetColour = state === 'connecting' ? css('--muted-foreground') : state === 'connected' ? css('--accent') : css('--destructive');
    let targetDrawn = false;
    for (const code of countries) {
      const pos = positionOf(code);
      if (!pos) continue;
      const xy = projection(pos);
      if (!xy) continue;
      const isTarget = code.toUpperCase() === target;
      if (isTarget && state !== 'disconnected') {
        marker(xy[0], xy[1], 8, targetColour, true);
        targetDrawn = true;
      } else marker(xy[0], xy[1], 5, css('--destructive'), false);
    }
    if (targetXY && !targetDrawn && state !== 'disconnected') marker(targetXY[0], targetXY[1], 8, css('--accent'), true);
    if (user) {
      marker(user[0], user[1], 7, css('--destructive'), true);
      ctx.font = 'bold 16px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillStyle = css('--foreground');
      ctx.fillText('You', user[0], user[1] - 13);
    }
    const rings = box.current?.querySelectorAll<HTMLElement>('.pulse-ring');
    if (rings && rings[0] && user) rings[0].style.transform = `translate(${user[0] - 60}px, ${user[1] - 60}px)`;
    if (rings && rings[1]) {
      rings[1].style.display = state === 'connected' && targetXY ? '' : 'none';
      if (targetXY) rings[1].style.transform = `translate(${targetXY[0] - 60}px, ${targetXY[1] - 60}px)`;
    }
  }, [world, camera, size, visible, isDark, state, target, targetPos, userPos, countries, tick]);

  return (
    <div className="map-view" ref={box} data-testid="map" data-map-ready={world ? 'true' : 'false'}>
      <canvas ref={canvas} style={{ width: '100%', height: '100%' }} />
      <span className="pulse-ring" />
      <span className="pulse-ring target" />
    </div>
  );
}
