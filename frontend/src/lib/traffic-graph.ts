// The traffic graph's numbers: a fixed window of points in KB/s and the
// proxy-only figures from the growth of each proxied connection's counters.
export interface TrafficPoint {
  time: number;
  upload: number;
  download: number;
}

export const graphPoints = 120;

export const emptyPoints = (): TrafficPoint[] => Array.from({ length: graphPoints }, () => ({ time: 0, upload: 0, download: 0 }));

export function pushPoint(points: TrafficPoint[], point: TrafficPoint): TrafficPoint[] {
  return [...points.slice(points.length - graphPoints + 1), point];
}

export function nextMaximum(previous: number, upload: number, download: number): number {
  return Math.max(previous * 0.99, upload, download);
}

export interface ConnectionCounters {
  id: string;
  chains?: string[];
  upload: number;
  download: number;
}

export const isProxied = (c: ConnectionCounters) =>
  Array.isArray(c.chains) && c.chains.length > 0 && !c.chains.some((x) => String(x).toUpperCase() === 'DIRECT');

// Byte growth of the proxied connections since the previous call. A
// connection seen for the first time adds nothing; a counter never shrinks
// the sum. The counters of connections that are gone are dropped.
export class ProxyCounter {
  private last = new Map<string, { upload: number; download: number }>();

  growth(connections: ConnectionCounters[]): { upload: number; download: number } {
    let upload = 0;
    let download = 0;
    const next = new Map<string, { upload: number; download: number }>();
    for (const c of connections) {
      if (!isProxied(c)) continue;
      const before = this.last.get(c.id);
      if (before) {
        upload += Math.max(0, c.upload - before.upload);
        download += Math.max(0, c.download - before.download);
      }
      next.set(c.id, { upload: c.upload, download: c.download });
    }
    this.last = next;
    return { upload, download };
  }

  reset(): void {
    this.last.clear();
  }
}
