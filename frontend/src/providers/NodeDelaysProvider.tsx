import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke, listen } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import type { ProxyNode } from '../lib/nodes';

export interface DelayDisplay {
  text: string; // a figure with "ms", or the text key "timeout"
  isKey: boolean;
  tone: 'accent' | 'primary' | 'yellow' | 'destructive';
}

interface NodeDelaysValue {
  delays: Map<string, number>;
  testing: boolean;
  isCacheValid: boolean;
  // fails with the test's failure (the cache stays as it was): a caller the
  // user asked shows it, a background one logs it
  testAllDelays(force?: boolean): Promise<void>;
  getDelay(name: string): number | undefined;
  getDelayDisplay(name: string): DelayDisplay | null;
  getCountryBestDelay(nodes: ProxyNode[]): number | null;
  getCountryBestNode(nodes: ProxyNode[]): ProxyNode | undefined;
  getFastestDelay(): number | null;
  getTopNLowestLatency(nodes: ProxyNode[], n: number): ProxyNode[];
  clearCache(): void;
}

const NodeDelaysContext = createContext<NodeDelaysValue | undefined>(undefined);

export const cacheLifetimeMs = 600_000;
// Results of the delay events are merged at most this often.
export const delayBatchMs = 300;

export function delayDisplay(delay: number | undefined): DelayDisplay | null {
  if (delay === undefined) return null;
  if (delay === -1) return { text: 'timeout', isKey: true, tone: 'destructive' };
  const text = `${delay}ms`;
  if (delay < 100) return { text, isKey: false, tone: 'accent' };
  if (delay < 300) return { text, isKey: false, tone: 'primary' };
  if (delay < 500) return { text, isKey: false, tone: 'yellow' };
  return { text, isKey: false, tone: 'destructive' };
}

interface DelayResult {
  name: string;
  delay: number;
}

export function NodeDelaysProvider({ children, now = Date.now }: { children: ReactNode; now?: () => number }) {
  const [delays, setDelays] = useState<Map<string, number>>(() => new Map());
  const [lastTestTime, setLastTestTime] = useState(0);
  const [testing, setTesting] = useState(false);
  const running = useRef<Promise<void> | null>(null);
  const state = useRef({ delays, lastTestTime });
  state.current = { delays, lastTestTime };

  const cacheValid = (d: Map<string, number>, at: number) => d.size > 0 && now() - at < cacheLifetimeMs;

  const testAllDelays = useCallback(
    (force = false): Promise<void> => {
      if (running.current) return running.current;
      if (!force && cacheValid(state.current.delays, state.current.lastTestTime)) return Promise.resolve();
      const run = (async () => {
        setTesting(true);
        let pending: DelayResult[] = [];
        let timer: ReturnType<typeof setTimeout> | undefined;
        const flush = () => {
          timer = undefined;
          const batch = pending;
          pending = [];
          if (batch.length === 0) return;
          setDelays((old) => {
            const next = new Map(old);
            for (const r of batch) next.set(r.name, r.delay);
            return next;
          });
        };
        const stop = listen('delay-result', (payload) => {
          const r = payload as DelayResult;
          if (!r || typeof r.name !== 'string' || typeof r.delay !== 'number' || r.delay === 0) return;
          pending.push(r);
          timer ??= setTimeout(flush, delayBatchMs);
        });
        try {
          invoke('test_group_delay', { group: 'GLOBAL', timeout: 5000 }).catch((e) => logFailure('test_group_delay', e));
          const reply = await invoke<{ results?: DelayResult[] }>('test_all_delay', { timeout: 5000 });
          if (timer) clearTimeout(timer);
          timer = undefined;
          pending = [];
          const results = reply?.results ?? [];
          if (results.length > 0) {
            setDelays(new Map(results.filter((r) => r.delay !== 0).map((r) => [r.name, r.delay])));
            setLastTestTime(now());
          }
        } finally {
          if (timer) clearTimeout(timer);
          stop();
          setTesting(false);
          running.current = null;
        }
      })();
      running.current = run;
      return run;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const value = useMemo<NodeDelaysValue>(() => {
    const getDelay = (name: string) => delays.get(name);
    const positive = (n: ProxyNode) => {
      const d = delays.get(n.name);
      return d !== undefined && d > 0 ? d : undefined;
    };
    const getCountryBestNode = (nodes: ProxyNode[]) => {
      let best: ProxyNode | undefined;
      let bestDelay = Infinity;
      for (const n of nodes) {
        const d = positive(n);
        if (d !== undefined && d < bestDelay) {
          best = n;
          bestDelay = d;
        }
      }
      return best ?? nodes[0];
    };
    return {
      delays,
      testing,
      isCacheValid: cacheValid(delays, lastTestTime),
      testAllDelays,
      getDelay,
      getDelayDisplay: (name) => delayDisplay(delays.get(name)),
      getCountryBestDelay: (nodes) => {
        let best: number | null = null;
        for (const n of nodes) {
          const d = positive(n);
          if (d !== undefined && (best === null || d < best)) best = d;
        }
        return best;
      },
      getCountryBestNode,
      getFastestDelay: () => {
        let best: number | null = null;
        for (const d of delays.values()) if (d > 0 && (best === null || d < best)) best = d;
        return best;
      },
      getTopNLowestLatency: (nodes, n) =>
        nodes
          .filter((x) => positive(x) !== undefined)
          .sort((a, b) => positive(a)! - positive(b)!)
          .slice(0, n),
      clearCache: () => {
        setDelays(new Map());
        setLastTestTime(0);
      },
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [delays, testing, lastTestTime, testAllDelays]);

  return <NodeDelaysContext.Provider value={value}>{children}</NodeDelaysContext.Provider>;
}

export function useNodeDelays(): NodeDelaysValue {
  const ctx = useContext(NodeDelaysContext);
  if (!ctx) throw new Error('useNodeDelays must be used within a NodeDelaysProvider');
  return ctx;
}
