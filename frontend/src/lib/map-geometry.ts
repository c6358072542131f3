// Positions and camera arithmetic of the world map.
export const knownPositions: Record<string, [number, number]> = {
  CN: [116.4074, 39.9042], HK: [114.1694, 22.3193], TW: [121.5654, 25.033], JP: [139.6917, 35.6895],
  KR: [126.978, 37.5665], SG: [103.8198, 1.3521], MY: [101.6869, 3.139], TH: [100.5018, 13.7563],
  VN: [105.8342, 21.0278], ID: [106.8456, -6.2088], PH: [120.9842, 14.5995], IN: [77.1025, 28.7041],
  GB: [-0.1276, 51.5074], DE: [13.405, 52.52], FR: [2.3522, 48.8566], NL: [4.9041, 52.3676],
  RU: [37.6173, 55.7558], TR: [28.9784, 41.0082], US: [-77.0369, 38.9072], CA: [-75.6972, 45.4215],
  BR: [-43.1729, -22.9068], AR: [-58.3816, -34.6037], AU: [151.2093, -33.8688],
};

export const defaultPosition: [number, number] = [116.4, 39.9];

export interface Camera {
  zoom: number;
  center: [number, number];
}

export function clampZoom(zoom: number): number {
  if (!Number.isFinite(zoom)) return 4;
  return Math.min(10, Math.max(2, zoom));
}

export function positionOf(code: string | null | undefined): [number, number] | undefined {
  return code ? knownPositions[code.toUpperCase()] : undefined;
}

// A flight small enough to jump rather than animate.
export function isSmallFlight(from: Camera, to: Camera): boolean {
  const moved = Math.abs(from.center[0] - to.center[0]) + Math.abs(from.center[1] - to.center[1]);
  return Math.abs(from.zoom - to.zoom) <= 0.5 && moved <= 1;
}

export function easeInOut(t: number): number {
  return t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2;
}

export function interpolate(from: Camera, to: Camera, t: number): Camera {
  const k = easeInOut(Math.min(1, Math.max(0, t)));
  return {
    zoom: from.zoom + (to.zoom - from.zoom) * k,
    center: [from.center[0] + (to.center[0] - from.center[0]) * k, from.center[1] + (to.center[1] - from.center[1]) * k],
  };
}

// The target of the map: the chosen country unless automatic, else the
// exit IP's country.
export function mapTarget(locationId: string | undefined, exitCountry: string | undefined): string | null {
  const id = locationId?.toUpperCase();
  if (id && id !== 'AUTO') return id;
  return exitCountry ? exitCountry.toUpperCase() : null;
}
