import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { loadPlatformInfo } from '../lib/platform';
import { pointGlobalAtMain } from '../lib/proxy-groups';

export type ProxyMode = 'rule' | 'global' | 'direct';

export const proxyModes: { value: ProxyMode; label: string; description: string }[] = [
  { value: 'rule', label: 'proxy_mode_rule', description: 'proxy_mode_rule_desc' },
  { value: 'global', label: 'proxy_mode_global', description: 'proxy_mode_global_desc' },
  { value: 'direct', label: 'proxy_mode_direct', description: 'proxy_mode_direct_desc' },
];

const isMode = (v: unknown): v is ProxyMode => v === 'rule' || v === 'global' || v === 'direct';

// On Android the core runs inside the platform VPN service, which has to load
// the configuration again once the mode is written into it.
async function applyMode(next: ProxyMode): Promise<void> {
  const { os } = await loadPlatformInfo();
  if (os !== 'android' && os !== 'android-tv') {
    await invoke('set_proxy_mode', { mode: next });
    return;
  }
  await invoke('set_proxy_mode_android', { mode: next });
  const answer = await invoke<{ success?: boolean; message?: string | null } | null>('plugin:vpn|reloadConfig');
  if (answer?.success === false) throw new Error(answer.message || 'reloadConfig failed');
}

export function useProxyMode() {
  const [mode, setModeState] = useState<ProxyMode>('rule');
  const [loading, setLoading] = useState(true);
  const [switching, setSwitching] = useState(false);
  const busy = useRef(false);

  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      const m = await invoke<unknown>('get_proxy_mode');
      if (isMode(m)) setModeState(m);
    } catch (e) {
      // the shown mode stays
      logFailure('get_proxy_mode', e);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const setMode = useCallback(
    async (next: ProxyMode) => {
      if (next === mode || busy.current) return;
      busy.current = true;
      setSwitching(true);
      try {
        if (next === 'global') await pointGlobalAtMain(invoke);
        await applyMode(next);
        setModeState(next);
      } finally {
        busy.current = false;
        setSwitching(false);
      }
    },
    [mode],
  );

  return { mode, loading, switching, setMode, refresh, modes: proxyModes };
}
