import { AnimatePresence, motion } from 'framer-motion';
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { NavigationColumn } from '../components/NavigationColumn';
import { PanelHeader } from '../components/PanelHeader';
import { ServiceAlerts } from '../components/ServiceAlerts';
import { SkeletonRows } from '../components/Skeleton';
import { TitleBar } from '../components/TitleBar';
import { useFailureToast } from '../hooks/useFailureToast';
import { useConnection, type Location } from '../hooks/useConnection';
import { useServiceStatus } from '../hooks/useServiceStatus';
import { invoke, markResumedPartTaken, resumedPart, savePageSession } from '../lib/bridge';
import { loadingCore } from '../lib/core-freshness';
import { logFailure } from '../lib/frontend-logger';
import { allNodes, type ProxyNode } from '../lib/nodes';
import { buildChatUrl, openSupport } from '../lib/openSupport';
import { panelNames, type PanelName, type PanelProps, type User } from '../lib/types';
import { NodeDelaysProvider, useNodeDelays } from '../providers/NodeDelaysProvider';
import { useOssConfig } from '../providers/OssConfigProvider';
import { SubscriptionProvider, useSubscription } from '../providers/SubscriptionProvider';
import { panelTitles, togglePanel } from '../variants/panels';
import { accountPanel } from '../panels/account-panels';
import { Dashboard } from './main/Dashboard';
import { CountrySidebar } from './main/CountrySidebar';

export const firstTestDelayMs = 500;

// The panels of this screen, each loaded the first time it is shown.
const ownPanels: Partial<Record<PanelName, ComponentType<PanelProps>>> = {
  settings: lazy(() => import('../panels/SettingsPanel')),
  rules: lazy(() => import('../panels/RulesPanel')),
  'proxy-tools': lazy(() => import('../panels/ProxyToolsPanel')),
  connections: lazy(() => import('../panels/ConnectionsView')),
  'kill-switch-detail': lazy(() => import('../panels/KillSwitchDetail')),
};

// The panel of the page before this one in the run (a page loaded again
// comes back to it); a screen entered again after a sign-in starts on the
// dashboard.
function resumedPanel(): PanelName {
  const kept = resumedPart('panel');
  return (panelNames as readonly unknown[]).includes(kept) ? (kept as PanelName) : 'dashboard';
}

export function MainScreen(props: { user: User | null; onLogout?(): void }) {
  return (
    <NodeDelaysProvider>
      <SubscriptionProvider>
        <MainScreenContent {...props} />
      </SubscriptionProvider>
    </NodeDelaysProvider>
  );
}

function MainScreenContent({ user, onLogout }: { user: User | null; onLogout?(): void }) {
  const { config } = useOssConfig();
  const sub = useSubscription();
  const delays = useNodeDelays();
  const [panel, setPanel] = useState<PanelName>(resumedPanel);
  useEffect(() => markResumedPartTaken('panel'), []);
  useEffect(() => savePageSession({ panel }), [panel]);
  const open = useCallback((p: PanelName) => setPanel((cur) => togglePanel(cur, p)), []);
  const close = useCallback(() => setPanel('dashboard'), []);
  const showSupport = config?.uiControl?.showSupport !== false;
  const reportFailure = useFailureToast();
  const support = useCallback(
    () => void openSupport(invoke, buildChatUrl(config, user)).catch((e) => reportFailure(e)),
    [config, user, reportFailure],
  );

  const status = useServiceStatus(user);
  const onConnectBlocked = useCallback((reason: string) => {
    if (reason === 'status_expired' || reason === 'status_traffic_exhausted') setPanel('shop');
  }, []);
  const conn = useConnection({ serviceStatus: status, onConnectBlocked, onFailure: reportFailure });

  // The core is started as soon as there are nodes; the system proxy is
  // left alone until the user connects. The first delay test follows half
  // a second later, and not before that start has ended, since the core
  // runs the tests.
  const coreStarted = useRef(false);
  const { testAllDelays } = delays;
  useEffect(() => {
    if (!sub.hasNodes || coreStarted.current) return;
    coreStarted.current = true;
    const start = (async () => {
      try {
        const s = await invoke<{ running?: boolean }>('get_core_status');
        if (!s?.running) {
          await loadingCore(async () => {
            await invoke('start_core');
            await invoke('wait_api_ready', { timeoutMs: 5000 });
          });
        }
      } catch (e) {
        // the connect road starts it again when needed
        logFailure('automatic core start', e);
      }
    })();
    const pause = new Promise((r) => setTimeout(r, firstTestDelayMs));
    void Promise.all([start, pause])
      .then(() => testAllDelays())
      .catch((e) => logFailure('first delay test', e));
  }, [sub.hasNodes, testAllDelays]);

  const connect = useCallback((location?: Location, node?: ProxyNode) => void conn.handleConnect(location, node), [conn]);

  const changeServer = useCallback(() => {
    const candidates = allNodes(sub.groupedNodes).filter((n) => n.name !== conn.activeNode?.name);
    const top = delays.getTopNLowestLatency(candidates, 3);
    if (top.length === 0) return;
    const node = top[Math.floor(Math.random() * top.length)];
    const country = sub.groupedNodes?.countries.find((c) => c.code === node.countryCode);
    void conn.handleConnect({ id: node.countryCode, country: country?.name || node.countryCode, flagCode: node.countryCode }, node);
  }, [sub.groupedNodes, conn, delays]);

  const Own = panel !== 'dashboard' ? ownPanels[panel] : undefined;
  return (
    <div className="main-screen" data-view="app">
      <TitleBar panelOpen={panel !== 'dashboard'} onClosePanel={close} />
      <ServiceAlerts status={status} onAction={() => setPanel('shop')} />
      <div className="main-body">
        <CountrySidebar onConnect={connect} onOpenShop={() => setPanel('shop')} />
        <Dashboard user={user} conn={conn} status={status} onChangeServer={changeServer} />
        <NavigationColumn current={panel} onOpen={open} showSupport={showSupport} onSupport={support} />
        <AnimatePresence>
          {panel !== 'dashboard' ? (
            <motion.section
              key={panel}
              className="overlay-panel"
              data-testid={`panel-${panel}`}
              initial={{ opacity: 0, x: 24 }}
              animate={{ opacity: 1, x: 0 }}
              exit={{ opacity: 0, x: 24 }}
              transition={{ duration: 0.18 }}
            >
              {Own ? (
                <Suspense fallback={<SkeletonRows rows={5} />}>
                  <Own user={user} onClose={close} onOpen={setPanel} onLogout={onLogout} onSupport={support} />
                </Suspense>
              ) : (
                <>
                  <PanelHeader title={panelTitles[panel]} onClose={close} />
                  {accountPanel(panel, close) ?? <SkeletonRows rows={5} />}
                </>
              )}
            </motion.section>
          ) : null}
        </AnimatePresence>
      </div>
    </div>
  );
}
