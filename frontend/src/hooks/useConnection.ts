import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen, markResumedPartTaken, resumedPart, savePageSession } from '../lib/bridge';
import { loadingCore, subscriptionNewerThanCore } from '../lib/core-freshness';
import { logFailure } from '../lib/frontend-logger';
import type { ProxyNode } from '../lib/nodes';
import { selectNodeInGroup } from '../lib/proxy-groups';
import type { ServiceStatus } from './useServiceStatus';
import { formatDuration } from '../lib/utils';
import { useWindowVisibility } from './useWindowVisibility';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'disconnecting';

export interface Location {
  id: string;
  country: string;
  flagCode: string;
}

export interface IpInfo {
  ip?: string;
  country?: string;
  countryCode?: string;
  city?: string;
  isp?: string;
}

export const autoLocation: Location = { id: 'auto', country: 'Auto', flagCode: '⚡' };

export interface ConnectionOptions {
  serviceStatus: ServiceStatus;
  onConnectBlocked(reason: string): void;
  // a connect or disconnect the user asked for that failed, with its reason
  onFailure?(failure: unknown): void;
  // exit-IP retry period; tests pass a short one
  proxyIpRetryMs?: number;
}

// The connection as the page keeps it for a page loaded again in this run.
interface KeptConnection {
  state?: ConnectionState;
  location?: Location | null;
  node?: ProxyNode | null;
  connectedAt?: number;
}

export function useConnection({ serviceStatus, onConnectBlocked, onFailure, proxyIpRetryMs = 10_000 }: ConnectionOptions) {
  const [connectionState, setConnectionState] = useState<ConnectionState>('disconnected');
  const [activeLocation, setActiveLocation] = useState<Location | null>(null);
  const [activeNode, setActiveNode] = useState<ProxyNode | null>(null);
  const [connectionTime, setConnectionTime] = useState(0);
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const [proxyIp, setProxyIp] = useState<IpInfo | null>(null);
  // a look-up that failed shows as such, not as one still under way
  const [realIpFailed, setRealIpFailed] = useState(false);
  const [proxyIpFailed, setProxyIpFailed] = useState(false);
  const guard = useRef(false);
  const failureRef = useRef(onFailure);
  failureRef.current = onFailure;
  const stateRef = useRef(connectionState);
  stateRef.current = connectionState;
  const visible = useWindowVisibility();
  const alive = useRef(true);
  // What the page before this one in the run showed, taken by the first
  // connection card of this page only.
  const [kept] = useState(() => resumedPart('connection') as KeptConnection | undefined);
  // Until the kept connection is checked, the record keeps it.
  const checked = useRef(kept?.state !== 'connected');

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const clearConnectingGuard = useCallback(() => {
    guard.current = false;
  }, []);

  // Set when a reconnect ends because the core is not coming back.
  const coreLost = useRef(false);

  // The back end's view of the core: a core that came up finishes a connect
  // that started it; a core that went away turns a connection into a
  // reconnect; reported stopped again while the page waits for it, it could
  // not be restarted, and the connection is over.
  const applyCoreStatus = useCallback((coreRunning: boolean, connected: boolean) => {
    if (coreRunning && connected) {
      setConnectionState((s) => {
        if (s === 'connecting' || s === 'reconnecting') {
          guard.current = false;
          return 'connected';
        }
        return s;
      });
    } else if (!coreRunning) {
      setConnectionState((s) => {
        if (s === 'connected') return 'reconnecting';
        if (s === 'reconnecting') coreLost.current = true;
        if (s !== 'disconnected') {
          guard.current = false;
          return 'disconnected';
        }
        return s;
      });
    }
  }, []);

  // A lost core: the system's proxy is taken off the dead port, as a
  // disconnect does, and the next connect starts a core afresh.
  useEffect(() => {
    if (connectionState !== 'disconnected' || !coreLost.current) return;
    coreLost.current = false;
    setActiveLocation(null);
    setActiveNode(null);
    invoke('disable_system_proxy').catch((e) => logFailure('disable_system_proxy', e));
  }, [connectionState]);

  useEffect(() => {
    const stop = listen('core-status-change', (p) => {
      const e = p as { coreRunning?: boolean; connected?: boolean };
      applyCoreStatus(!!e?.coreRunning, !!e?.connected);
    });
    invoke<{ running?: boolean }>('get_core_status').then(
      (s) => applyCoreStatus(!!s?.running, !!s?.running),
      (e) => logFailure('get_core_status', e),
    );
    return stop;
  }, [applyCoreStatus]);

  useEffect(() => {
    invoke<IpInfo>('get_real_ip').then(
      (ip) => alive.current && setRealIp(ip),
      (e) => {
        logFailure('get_real_ip', e);
        if (alive.current) setRealIpFailed(true);
      },
    );
  }, []);

  const handleConnect = useCallback(
    async (location?: Location, node?: ProxyNode) => {
      if (!serviceStatus.canConnect) {
        onConnectBlocked(serviceStatus.blockedReason ?? 'status_unavailable');
        return;
      }
      if (guard.current) return;
      guard.current = true;
      setConnectionState('connecting');
      setActiveLocation(location ?? autoLocation);
      setActiveNode(node ?? null);
      try {
        const status = await invoke<{ running?: boolean; uptime?: number | null }>('get_core_status');
        let startedHere = false;
        if (!status?.running) {
          await loadingCore(async () => {
            await invoke('start_core');
            await invoke('wait_api_ready', { timeoutMs: 5000 });
            await invoke('reload_config');
          });
          startedHere = true;
        } else if (subscriptionNewerThanCore(status.uptime)) {
          // the running core knows only the nodes of the subscription it read
          await loadingCore(() => invoke('reload_config'));
        }
        const selected = await selectNodeInGroup(invoke, node?.name);
        if (!selected.success) throw selected.failure ?? new Error(selected.error);
        await invoke('verify_proxy_ready', { timeoutMs: 15000 });
        await invoke('enable_system_proxy');
        if (!startedHere && alive.current) setConnectionState('connected');
      } catch (e) {
        if (alive.current) {
          setConnectionState('disconnected');
          setActiveLocation(null);
          setActiveNode(null);
          failureRef.current?.(e);
        }
      } finally {
        guard.current = false;
      }
    },
    [serviceStatus, onConnectBlocked],
  );

  const handleDisconnect = useCallback(async () => {
    try {
      await invoke('disable_system_proxy');
    } catch (e) {
      // the state goes back all the same, and the user learns why the
      // system's proxy may still point at the core
      failureRef.current?.(e);
    }
    setConnectionState('disconnected');
    setActiveLocation(null);
    setActiveNode(null);
  }, []);

  const resetState = useCallback(() => {
    guard.current = false;
    setConnectionState('disconnected');
    setActiveLocation(null);
    setActiveNode(null);
  }, []);

  // The connection time, from the moment the state became "connected";
  // paused while hidden and recomputed when shown again.
  const connectedAt = useRef(0);
  useEffect(() => {
    if (connectionState !== 'connected') {
      connectedAt.current = 0;
      setConnectionTime(0);
      return;
    }
    if (!connectedAt.current) connectedAt.current = Date.now();
    if (!visible) return;
    const tick = () => setConnectionTime(Math.floor((Date.now() - connectedAt.current) / 1000));
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [connectionState, visible]);

  // The connection this page's predecessor showed, taken back only while
  // the back end still holds it: the core running and the system proxy (or
  // TUN) on.
  useEffect(() => {
    markResumedPartTaken('connection');
    if (kept?.state !== 'connected') return;
    let cancelled = false;
    void (async () => {
      try {
        const [core, proxy] = await Promise.all([
          invoke<{ running?: boolean }>('get_core_status'),
          invoke<{ systemProxyEnabled?: boolean; tunEnabled?: boolean }>('get_proxy_status'),
        ]);
        if (cancelled || !alive.current) return;
        checked.current = true;
        if (stateRef.current !== 'disconnected') return;
        if (!core?.running || !(proxy?.systemProxyEnabled || proxy?.tunEnabled)) return;
        connectedAt.current = typeof kept.connectedAt === 'number' && kept.connectedAt > 0 ? kept.connectedAt : Date.now();
        setActiveLocation(kept.location ?? autoLocation);
        setActiveNode(kept.node ?? null);
        setConnectionState('connected');
      } catch (e) {
        // shown as not connected, which the user can change
        checked.current = true;
        logFailure('reading back the kept connection', e);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [kept]);

  useEffect(() => {
    if (!checked.current) return;
    const connection: KeptConnection = {
      state: connectionState,
      location: activeLocation,
      node: activeNode,
      connectedAt: connectionState === 'connected' ? connectedAt.current : 0,
    };
    savePageSession({ connection });
  }, [connectionState, activeLocation, activeNode]);

  // The exit IP while connected, retried until it is known.
  useEffect(() => {
    if (connectionState !== 'connected') {
      setProxyIp(null);
      setProxyIpFailed(false);
      return;
    }
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let failures = 0;
    const lookup = async (clear: boolean) => {
      if (clear) await invoke('clear_ip_cache').catch((e) => logFailure('clear_ip_cache', e));
      try {
        const ip = await invoke<IpInfo>('get_proxy_ip');
        if (!cancelled) {
          setProxyIp(ip);
          setProxyIpFailed(false);
        }
      } catch (e) {
        // logged once per run of failures; the retries go on quietly
        if (failures++ === 0) logFailure('get_proxy_ip', e);
        if (!cancelled) {
          setProxyIpFailed(true);
          timer = setTimeout(() => void lookup(false), proxyIpRetryMs);
        }
      }
    };
    void lookup(true);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
  }, [connectionState, proxyIpRetryMs]);

  return {
    connectionState,
    activeLocation,
    activeNode,
    connectionTime,
    realIp,
    proxyIp,
    realIpFailed,
    proxyIpFailed,
    handleConnect,
    handleDisconnect,
    handleCancel: handleDisconnect,
    resetState,
    formatTime: formatDuration,
    setConnectionState,
    clearConnectingGuard,
  };
}

export type Connection = ReturnType<typeof useConnection>;
