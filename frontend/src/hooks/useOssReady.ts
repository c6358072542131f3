import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../lib/bridge';
import { pageTiming } from '../lib/timing';
import { useOssConfig } from '../providers/OssConfigProvider';
import type { OssConfig } from '../lib/types';

// One page-wide site-configuration call shared by every user of this hook.
interface SharedCall {
  promise: Promise<OssConfig | undefined>;
  startedAt: number;
  result?: OssConfig;
}
let shared: SharedCall | undefined;

export function resetSharedOssCallForTests(): void {
  shared = undefined;
}

function nextOnline(): Promise<void> {
  return new Promise((resolve) => window.addEventListener('online', () => resolve(), { once: true }));
}

export function useOssReady(now: () => number = Date.now) {
  const { config, setConfig } = useOssConfig();
  const [isInitializing, setInitializing] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const loading = useRef(false);
  const alive = useRef(true);
  const apiReady = Boolean(config?.bestApi);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (apiReady || loading.current) return;
    loading.current = true;
    setInitializing(true);
    const maxAge = pageTiming().ossSharedMaxAgeMs;
    const load = async (): Promise<void> => {
      if (!navigator.onLine) {
        await nextOnline();
        return load();
      }
      if (shared && shared.result === undefined && now() - shared.startedAt > maxAge) shared = undefined;
      if (shared?.result) {
        if (alive.current) setConfig(shared.result);
        return;
      }
      if (!shared) {
        const call: SharedCall = {
          startedAt: now(),
          promise: invoke<OssConfig>('init_oss_config').then(
            (r) => {
              call.result = r;
              return r;
            },
            () => {
              if (shared === call) shared = undefined;
              return undefined;
            },
          ),
        };
        shared = call;
      }
      const result = await shared.promise;
      if (result) {
        if (alive.current) setConfig(result);
        return;
      }
      await nextOnline();
      return load();
    };
    void load().finally(() => {
      loading.current = false;
      if (alive.current) setInitializing(false);
    });
  }, [apiReady, attempt, setConfig, now]);

  const retry = useCallback(() => setAttempt((a) => a + 1), []);
  return { apiReady, isInitializing, retry };
}
