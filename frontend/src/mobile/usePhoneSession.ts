import { useEffect, useRef, useState } from 'react';
import { useFailureToast } from '../hooks/useFailureToast';
import { serviceStatus } from '../hooks/useServiceStatus';
import { invoke, listen } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import type { User } from '../lib/types';
import { useNodeDelays } from '../providers/NodeDelaysProvider';
import { useSubscription } from '../providers/SubscriptionProvider';
import { useToast } from '../providers/ToastProvider';
import type { PhoneOverlay } from './PhoneOverlays';
import { useTrafficEvents } from './useTrafficEvents';
import type { IpInfo, Location, NodeInfo, usePlatformConnection } from './usePlatformConnection';

export type PhoneTab = 'home' | 'countries' | 'shop' | 'settings';

// The node list's delay tests: the first one after the nodes are known (on
// iOS only while connected, and later), and the forced one after a pull.
export interface PhoneTiming {
  firstTestMs: number;
  iosFirstTestMs: number;
  refreshTestMs: number;
}
export const phoneTiming: PhoneTiming = { firstTestMs: 500, iosFirstTestMs: 2000, refreshTestMs: 1000 };

// Why the account may not connect now, or null: the desktop's gate.
export function blockedReason(user: User | null, now = Date.now()): string | null {
  return serviceStatus(user, now).blockedReason;
}

// The location and node for the next connect; none is the fastest choice.
export interface PhoneChoice {
  location: Location;
  node: NodeInfo | null;
}

export interface PhoneSessionOptions {
  user: User | null;
  os: string;
  connection: ReturnType<typeof usePlatformConnection>;
  fetchSubscription(): Promise<void>;
  timing: PhoneTiming;
}

// What the phone dashboard keeps while it is shown: the open tab, overlay
// and sheets, the next connect's choice, the own address, the live traffic,
// and the node list's delay tests; the Android back key closes the overlay
// or returns home.
export function usePhoneSession({ user, os, connection, fetchSubscription, timing }: PhoneSessionOptions) {
  const [tab, setTab] = useState<PhoneTab>('home');
  const [overlay, setOverlay] = useState<PhoneOverlay | null>(null);
  const [pairOpen, setPairOpen] = useState(false);
  const [sheet, setSheet] = useState(false);
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const [realIpFailed, setRealIpFailed] = useState(false);
  const [choice, setChoice] = useState<PhoneChoice | null>(null);
  const sub = useSubscription();
  const { testAllDelays } = useNodeDelays();
  const { toast } = useToast();
  const reportFailure = useFailureToast();

  const connectTo = (location: Location | null, node: NodeInfo | null) => {
    const reason = blockedReason(user);
    if (reason) {
      toast({ type: 'warning', title: reason });
      if (reason === 'status_expired' || reason === 'status_traffic_exhausted') setTab('shop');
      return;
    }
    void connection.connect(location, node);
  };

  useEffect(() => {
    invoke<IpInfo>('get_real_ip').then(
      (r) => setRealIp(r ?? null),
      (e) => {
        logFailure('get_real_ip', e);
        setRealIpFailed(true);
      },
    );
  }, []);

  useEffect(
    () =>
      listen('back-button', () => {
        if (overlay) setOverlay(null);
        else setTab('home');
      }),
    [overlay],
  );

  // live traffic while connected; the session usage starts again from 0
  const traffic = useTrafficEvents(connection.state === 'connected', os);

  // the first delay test once nodes are known; on iOS the core runs only
  // inside the VPN, so there only while connected
  const ios = os === 'ios';
  const testable = sub.hasNodes && (!ios || connection.state === 'connected');
  useEffect(() => {
    if (!testable) return;
    const timer = setTimeout(
      () => void testAllDelays().catch((e) => logFailure('first delay test', e)),
      ios ? timing.iosFirstTestMs : timing.firstTestMs,
    );
    return () => clearTimeout(timer);
  }, [testable, ios, testAllDelays, timing.firstTestMs, timing.iosFirstTestMs]);
  const refreshTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(refreshTimer.current), []);
  const testDelays = () => testAllDelays(true).catch((e) => reportFailure(e, 'test_latency_failed'));
  const refreshNodes = async () => {
    try {
      await fetchSubscription();
    } catch (e) {
      reportFailure(e, 'update_nodes_failed');
      return;
    }
    await sub.refreshNodes();
    clearTimeout(refreshTimer.current);
    refreshTimer.current = setTimeout(() => void testDelays(), timing.refreshTestMs);
  };

  return {
    tab,
    setTab,
    overlay,
    setOverlay,
    pairOpen,
    setPairOpen,
    sheet,
    setSheet,
    choice,
    setChoice,
    realIp,
    realIpFailed,
    traffic,
    ios,
    connectTo,
    testDelays,
    refreshNodes,
  };
}
