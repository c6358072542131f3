import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../lib/bridge';
import { saveSubscription } from '../lib/core-freshness';
import { errorMessage, parseError } from '../lib/error-parser';
import { frontendLogger, logFailure } from '../lib/frontend-logger';
import { selectNodeInGroup } from '../lib/proxy-groups';
import { vpn, type VpnAnswer, type VpnStatus } from './vpn';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting';

export interface Location {
  id: string;
  country: string;
  flagCode: string;
}

export interface NodeInfo {
  name: string;
  protocol?: string;
  server?: string;
  port?: number;
  countryCode?: string;
}

export interface IpInfo {
  ip?: string;
  country?: string;
  countryCode?: string;
  city?: string;
  isp?: string;
}

export interface PlatformConnectionOptions {
  platform: 'mobile' | 'tv';
  os: string;
  // the account-status gate: a reason when connecting is blocked
  blockedReason?: () => string | null;
  onConnectBlocked?(reason: string): void;
  // a connect or disconnect the user asked for that failed, with its reason
  onFailure?(failure: unknown): void;
  // test seams: the waits of the road
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function missingConfig(failure: unknown): boolean {
  const record = parseError(failure);
  if (record.code === 'E5003') return true;
  const text = typeof failure === 'string' ? failure : record.message;
  return ['not_found', 'E5003', 'No such file'].some((s) => text.includes(s));
}

// The phone and TV connect road: the core's configuration goes to the
// platform VPN service, which reports its state back.
export function usePlatformConnection(options: PlatformConnectionOptions) {
  const opts = useRef(options);
  opts.current = options;
  const [state, setStateValue] = useState<ConnectionState>('disconnected');
  const stateRef = useRef<ConnectionState>('disconnected');
  const setState = useCallback((s: ConnectionState) => {
    stateRef.current = s;
    setStateValue(s);
  }, []);
  const [location, setLocation] = useState<Location | null>(null);
  const [node, setNode] = useState<NodeInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [proxyIp, setProxyIp] = useState<IpInfo | null>(null);
  const [proxyIpFailed, setProxyIpFailed] = useState(false);
  const [connectedAt, setConnectedAt] = useState<number | null>(null);
  const guard = useRef(false);

  const sleep = (ms: number) => (opts.current.sleep ?? realSleep)(ms);
  const now = () => (opts.current.now ?? Date.now)();

  const lookUpExitIp = useCallback(async () => {
    await (opts.current.sleep ?? realSleep)(500);
    setProxyIpFailed(false);
    try {
      await invoke('clear_ip_cache').catch((e) => frontendLogger.warn('clear_ip_cache failed:', errorMessage(e)));
      setProxyIp(await invoke<IpInfo>('get_proxy_ip'));
    } catch (e) {
      frontendLogger.warn('get_proxy_ip failed:', errorMessage(e));
      setProxyIpFailed(true);
    }
  }, []);

  const markConnected = useCallback(() => {
    setState('connected');
    setConnectedAt(Date.now());
  }, [setState]);

  const connect = useCallback(
    async (nextLocation: Location | null, nextNode: NodeInfo | null) => {
      const reason = opts.current.blockedReason?.() ?? null;
      if (reason) {
        opts.current.onConnectBlocked?.(reason);
        return false;
      }
      if (guard.current) return false;
      guard.current = true;
      try {
        const ios = opts.current.os === 'ios';
        if (stateRef.current === 'connected' && nextNode) {
          // switch inside the running VPN first
          try {
            await invoke('wait_api_ready', { timeoutMs: 3000 });
            const picked = await selectNodeInGroup(invoke, nextNode.name);
            if (picked.success) {
              setLocation(nextLocation);
              setNode(nextNode);
              void lookUpExitIp();
              return true;
            }
          } catch (e) {
            // the full road below
            logFailure('switching the node in the running VPN', e);
          }
        }
        setError(null);
        setState('connecting');
        let content: string | undefined;
        try {
          content = await invoke<string>('get_config_content');
        } catch (e) {
          if (!missingConfig(e)) throw e;
          await saveSubscription();
          content = await invoke<string>('get_config_content');
        }
        if (typeof content !== 'string' || content.length < 100) throw new Error('config_invalid');

        const args = ios ? { yaml: content } : { nodeName: nextNode?.name ?? '', configContent: content };
        const started = await vpn<VpnAnswer>('startVpn', args);
        if (!started?.success) throw new Error(started?.message || 'Failed to start VPN');
        await sleep(500);
        const deadline = now() + 10_000;
        let up = false;
        while (now() < deadline) {
          const s = await vpn<VpnStatus>('getVpnStatus');
          if (s?.running || s?.status === 'connected') {
            up = true;
            break;
          }
          if (s?.status !== 'connecting') throw new Error(s?.lastError || 'VPN service failed to start');
          await sleep(500);
        }
        if (!up) {
          const s = await vpn<VpnStatus>('getVpnStatus');
          if (!s?.running && s?.status !== 'connected') throw new Error(s?.lastError || 'VPN start timed out');
        }
        if (!ios) {
          try {
            await invoke('wait_api_ready', { timeoutMs: 5000 });
            await selectNodeInGroup(invoke, nextNode?.name);
          } catch (e) {
            // the VPN runs with the configuration's own choice
            logFailure('choosing the node in the started VPN', e);
          }
        }
        setLocation(nextLocation);
        setNode(nextNode);
        markConnected();
        void lookUpExitIp();
        return true;
      } catch (e) {
        const text = e instanceof Error ? e.message : errorMessage(e);
        frontendLogger.warn('connect failed:', text);
        setError(text);
        opts.current.onFailure?.(e);
        setState('disconnected');
        setLocation(null);
        setNode(null);
        return false;
      } finally {
        guard.current = false;
      }
    },
    [setState, markConnected, lookUpExitIp],
  );

  const disconnect = useCallback(async () => {
    setState('disconnected');
    setConnectedAt(null);
    await sleep(100);
    try {
      await vpn('stopVpn');
      setLocation(null);
      setNode(null);
      setProxyIp(null);
    } catch (e) {
      opts.current.onFailure?.(e);
      try {
        const s = await vpn<VpnStatus>('getVpnStatus');
        if (s?.running) markConnected();
      } catch (e) {
        // stays disconnected
        logFailure('getVpnStatus after a failed disconnect', e);
      }
    }
  }, [setState, markConnected]);

  const cancel = useCallback(async () => {
    await vpn('stopVpn').catch((e) => logFailure('stopVpn on cancel', e));
    setState('disconnected');
    setLocation(null);
    setNode(null);
  }, [setState]);

  const reset = useCallback(() => {
    void vpn('stopVpn').catch((e) => logFailure('stopVpn on reset', e));
    setState('disconnected');
    setLocation(null);
    setNode(null);
    setProxyIp(null);
  }, [setState]);

  // the VPN service may change the state at any time
  useEffect(() => {
    const apply = (s: VpnStatus | null | undefined, fromEvent: boolean) => {
      if (!s) return;
      if (s.running || s.status === 'connected') {
        if (stateRef.current !== 'connected') markConnected();
      } else if (s.status === 'disconnected' || s.status === 'idle') setState('disconnected');
      else if (fromEvent && s.status === 'connecting') setState('connecting');
      else if (fromEvent && s.status === 'disconnecting') setState('disconnecting');
    };
    const off = listen('vpn-status-changed', (p) => apply(p as VpnStatus, true));
    vpn<VpnStatus>('getVpnStatus').then(
      (s) => {
        if (s?.running) apply(s, false);
      },
      (e) => logFailure('getVpnStatus', e),
    );
    const onVisible = () => {
      if (document.visibilityState !== 'visible') return;
      vpn<VpnStatus>('getVpnStatus').then(
        (s) => apply(s, false),
        (e) => logFailure('getVpnStatus on return to the page', e),
      );
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      off();
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [markConnected, setState]);

  return { state, location, node, error, proxyIp, proxyIpFailed, connectedAt, connect, disconnect, cancel, reset };
}
