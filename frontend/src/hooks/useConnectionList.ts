import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../lib/bridge';
import { errorMessage } from '../lib/error-parser';
import { useWindowVisibility } from './useWindowVisibility';

export interface CoreConnection {
  id: string;
  host?: string;
  destinationIp?: string;
  network?: string;
  connType?: string;
  chains?: string[];
  upload: number;
  download: number;
}

export interface ShownConnection extends CoreConnection {
  uploadRate: number;
  downloadRate: number;
}

interface ConnectionsReply {
  connections?: CoreConnection[] | null;
  uploadTotal?: number;
  downloadTotal?: number;
}

export const closedLimit = 50;
export const pollMs = 2000;

// Rates from the growth since the previous load over the seconds actually
// passed (at least half a second; two for the first load).
export function nextConnections(
  previous: Map<string, ShownConnection>,
  reply: CoreConnection[],
  seconds: number,
): { active: ShownConnection[]; closed: ShownConnection[] } {
  const span = Math.max(0.5, seconds);
  const active = reply.map((c) => {
    const before = previous.get(c.id);
    return {
      ...c,
      uploadRate: before ? Math.max(0, c.upload - before.upload) / span : 0,
      downloadRate: before ? Math.max(0, c.download - before.download) / span : 0,
    };
  });
  const ids = new Set(reply.map((c) => c.id));
  const closed = [...previous.values()].filter((c) => !ids.has(c.id)).map((c) => ({ ...c, uploadRate: 0, downloadRate: 0 }));
  return { active, closed };
}

export function useConnectionList(open: boolean, periodMs = pollMs) {
  const [active, setActive] = useState<ShownConnection[]>([]);
  const [closed, setClosed] = useState<ShownConnection[]>([]);
  const [totals, setTotals] = useState({ upload: 0, download: 0 });
  const [error, setError] = useState<string | null>(null);
  const visible = useWindowVisibility();
  const loading = useRef(false);
  const previous = useRef(new Map<string, ShownConnection>());
  const lastAt = useRef(0);

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    try {
      const reply = await invoke<ConnectionsReply>('get_connections');
      const now = performance.now();
      const seconds = lastAt.current ? (now - lastAt.current) / 1000 : 2;
      lastAt.current = now;
      const next = nextConnections(previous.current, reply?.connections ?? [], seconds);
      previous.current = new Map(next.active.map((c) => [c.id, c]));
      setActive(next.active);
      if (next.closed.length > 0) setClosed((old) => [...next.closed, ...old].slice(0, closedLimit));
      setTotals({ upload: reply?.uploadTotal ?? 0, download: reply?.downloadTotal ?? 0 });
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      loading.current = false;
    }
  }, []);

  useEffect(() => {
    if (!open || !visible) return;
    void load();
    const timer = setInterval(() => void load(), periodMs);
    return () => clearInterval(timer);
  }, [open, visible, load, periodMs]);

  useEffect(() => {
    if (open) return;
    previous.current = new Map();
    lastAt.current = 0;
    setActive([]);
    setClosed([]);
    setTotals({ upload: 0, download: 0 });
    setError(null);
  }, [open]);

  return { active, closed, totals, error, load, clearClosed: () => setClosed([]) };
}
