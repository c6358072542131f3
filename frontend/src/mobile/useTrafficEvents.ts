import { useEffect, useState } from 'react';
import { invoke, listen } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { vpn } from './vpn';

// The session usage: the larger of the kept value and the reported totals
// when there are any, else the speeds added per event.
export function nextSessionUsage(current: number, e: { upload_total?: number; download_total?: number; upload_speed?: number; download_speed?: number }): number {
  const total = (e.upload_total ?? 0) + (e.download_total ?? 0);
  if (total > 0) return Math.max(current, total);
  return current + (e.upload_speed ?? 0) + (e.download_speed ?? 0);
}

// Live traffic on a phone while connected: the session's usage and the
// current speeds (bytes, bytes per second); both start again from 0 with
// each connection.
export function useTrafficEvents(connected: boolean, os: string): { session: number; speed: { up: number; down: number } } {
  const [session, setSession] = useState(0);
  const [speed, setSpeed] = useState({ up: 0, down: 0 });
  useEffect(() => {
    if (!connected) {
      setSession(0);
      setSpeed({ up: 0, down: 0 });
      return;
    }
    if (os === 'ios') {
      // the VPN's byte totals; speeds are their growth per second
      let last: { at: number; up: number; down: number } | null = null;
      let timer: ReturnType<typeof setInterval> | undefined;
      // one line in the log for a run of failed samples, not one a second
      let failing = false;
      const sample = async () => {
        if (document.visibilityState !== 'visible') return;
        try {
          const s = await vpn<{ upload?: number; download?: number }>('getTrafficStats');
          const at = Date.now();
          const up = Number(s?.upload ?? 0);
          const down = Number(s?.download ?? 0);
          if (last && at > last.at) {
            const secs = (at - last.at) / 1000;
            const next = { up: Math.max(0, (up - last.up) / secs), down: Math.max(0, (down - last.down) / secs) };
            setSpeed(next);
            setSession((v) => nextSessionUsage(v, { upload_total: up, download_total: down }));
          }
          last = { at, up, down };
          failing = false;
        } catch (e) {
          // the next sample
          if (!failing) logFailure('getTrafficStats', e);
          failing = true;
        }
      };
      const start = setTimeout(() => {
        void sample();
        timer = setInterval(() => void sample(), 1000);
      }, 2000);
      return () => {
        clearTimeout(start);
        clearInterval(timer);
      };
    }
    void invoke('start_traffic_events').catch((e) => logFailure('start_traffic_events', e));
    const off = listen('traffic-update', (p) => {
      const e = (p ?? {}) as Record<string, number>;
      setSpeed({ up: Number(e.upload_speed ?? 0), down: Number(e.download_speed ?? 0) });
      setSession((s) => nextSessionUsage(s, e));
    });
    return () => {
      off();
      void invoke('stop_traffic_events').catch((e) => logFailure('stop_traffic_events', e));
    };
  }, [connected, os]);
  return { session, speed };
}
