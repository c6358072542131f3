import { ArrowLeft, Bell, ChevronRight, FileClock, Gauge, Globe, Home, LifeBuoy, Receipt, Settings, Shield, ShoppingBag, Tv, Users, Wrench, Zap } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Button } from '../components/Button';
import { FlagIcon } from '../components/FlagIcon';
import { ServiceAlerts } from '../components/ServiceAlerts';
import type { User } from '../lib/types';
import { useFailureToast } from '../hooks/useFailureToast';
import { planNameText, usePlanName } from '../hooks/usePlanName';
import { languageNames, type Language } from '../i18n/languages';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke, listen } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { formatBytes, localDate } from '../lib/formatters';
import { buildChatUrl, supportFallbackUrl } from '../lib/openSupport';
import { isWebAddress } from '../lib/safe-url';
import { serviceStatus } from '../hooks/useServiceStatus';
import { openInSystemBrowser } from '../lib/shop/open-payment';
import { InvitePanel } from '../panels/InvitePanel';
import { NoticesPanel } from '../panels/NoticesPanel';
import { OrdersPanel } from '../panels/OrdersPanel';
import { ShopPanel } from '../panels/ShopPanel';
import { TrafficLogPanel } from '../panels/TrafficLogPanel';
import { delayDisplay, useNodeDelays } from '../providers/NodeDelaysProvider';
import { useOssConfig } from '../providers/OssConfigProvider';
import { useSubscription } from '../providers/SubscriptionProvider';
import { PullToRefresh } from './PullToRefresh';
import { TvPairingDialog } from './TvPairingDialog';
import { useTrafficEvents } from './useTrafficEvents';
import type { IpInfo, Location, NodeInfo, usePlatformConnection } from './usePlatformConnection';
import { useToast } from '../providers/ToastProvider';
import { MapVisualization } from '../views/main/MapVisualization';
import { ProxyModeButtons } from './ProxyModeButtons';
import { vpn } from './vpn';

export type PhoneTab = 'home' | 'countries' | 'shop' | 'settings';
export type PhoneOverlay = 'orders' | 'invite' | 'notices' | 'traffic-log' | 'connection-details' | 'advanced-settings' | 'support';

const sheetLanguages: Language[] = ['en', 'zh-CN', 'zh-TW', 'jp', 'de', 'fr', 'es', 'ru'];

// Messenger addresses that refuse to be framed open outside only.
export const neverFramedHosts = ['t.me', 'telegram.me', 'wa.me', 'api.whatsapp.com', 'discord.gg', 'line.me'];

const overlayTitle: Record<PhoneOverlay, string> = {
  orders: 'orders',
  invite: 'invite',
  notices: 'notifications',
  'traffic-log': 'traffic_logs',
  'connection-details': 'connection_details',
  'advanced-settings': 'advanced_settings',
  support: 'help_support',
};

function duration(total: number, t: (k: string) => string): string {
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `${h} ${t('hours')} ${m} ${t('minutes')} ${s} ${t('seconds')}`;
}

// Whole days left, rounded up; "∞" without expiry.
export function daysLeft(expiredAt: number | null | undefined, now = Date.now()): string {
  if (!expiredAt) return '∞';
  return String(Math.max(0, Math.ceil((expiredAt * 1000 - now) / 86_400_000)));
}

// Why the account may not connect now, or null: the desktop's gate.
export function blockedReason(user: User | null, now = Date.now()): string | null {
  return serviceStatus(user, now).blockedReason;
}

// The node list's delay tests: the first one after the nodes are known (on
// iOS only while connected, and later), and the forced one after a pull.
export interface PhoneTiming {
  firstTestMs: number;
  iosFirstTestMs: number;
  refreshTestMs: number;
}
export const phoneTiming: PhoneTiming = { firstTestMs: 500, iosFirstTestMs: 2000, refreshTestMs: 1000 };

export function usageColour(percent: number): string {
  return percent > 90 ? 'destructive' : percent > 70 ? 'warning' : 'primary';
}

// A support frame hidden for longer than this loads again when shown.
export const supportReloadAfterMs = 5 * 60_000;
// A frame reports no failure of its own; one that has not loaded by then has failed.
export const supportLoadLimitMs = 20_000;

function SupportOverlay({ user }: { user: User | null }) {
  const { t } = useLanguage();
  const { config } = useOssConfig();
  // the chat address the desktop opens, or the build's support address
  const url = buildChatUrl(config, user) ?? supportFallbackUrl();
  const [phase, setPhase] = useState<'loading' | 'ready' | 'failed'>('loading');
  const [round, setRound] = useState(0);
  const hiddenAt = useRef<number | null>(null);
  const framable = isWebAddress(url) && !neverFramedHosts.includes(new URL(url).hostname);
  const reportFailure = useFailureToast();
  const openOutside = () => void openInSystemBrowser(url).catch((e) => reportFailure(e));
  useEffect(() => {
    if (isWebAddress(url) && !framable) openOutside();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url, framable]);
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') hiddenAt.current = Date.now();
      else if (hiddenAt.current !== null) {
        if (Date.now() - hiddenAt.current > supportReloadAfterMs) {
          setPhase('loading');
          setRound((r) => r + 1);
        }
        hiddenAt.current = null;
      }
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);
  useEffect(() => {
    if (phase !== 'loading' || !framable) return;
    const timer = setTimeout(() => setPhase('failed'), supportLoadLimitMs);
    return () => clearTimeout(timer);
  }, [phase, round, framable]);
  const retry = () => {
    setPhase('loading');
    setRound((r) => r + 1);
  };
  return (
    <div className="support-overlay" data-testid="support-overlay" data-phase={framable ? phase : 'failed'}>
      {framable && phase === 'loading' ? <p className="muted small">{t('loading')}</p> : null}
      {framable && phase !== 'failed' ? (
        <iframe
          key={round}
          title={t('help_support')}
          src={url}
          sandbox="allow-scripts allow-same-origin allow-forms allow-popups"
          onLoad={() => setPhase('ready')}
        />
      ) : (
        <div className="empty">
          <p>{t('load_failed')}</p>
          <p className="muted small">{t('support_load_error')}</p>
          {framable ? <Button variant="outline" onClick={retry} data-testid="support-retry">{t('retry')}</Button> : null}
        </div>
      )}
      <Button variant="outline" onClick={openOutside}>{t('open_in_browser')}</Button>
    </div>
  );
}

function AdvancedOverlay({ os }: { os: string }) {
  const { t } = useLanguage();
  const reportFailure = useFailureToast();
  const [phase, setPhase] = useState<'idle' | 'exporting' | 'done'>('idle');
  const exportLogs = async () => {
    setPhase('exporting');
    try {
      const path = await invoke<string>('export_diagnostic_logs');
      if (os === 'android' || os === 'ios') await vpn('openFileInExplorer', { path });
      else await invoke('plugin:opener|reveal_item_in_dir', { paths: [path] });
      setPhase('done');
      setTimeout(() => setPhase('idle'), 3000);
    } catch (e) {
      setPhase('idle');
      reportFailure(e, 'export_logs_failed');
    }
  };
  return (
    <div className="panel-body">
      <ProxyModeButtons />
      <button className="service-item" onClick={() => void exportLogs()} data-testid="export-logs">
        <Wrench size={16} />
        <span className="grow">
          {t(phase === 'exporting' ? 'exporting_logs' : phase === 'done' ? 'export_success' : 'export_logs')}
          <div className="muted small">{t('export_logs_desc')}</div>
        </span>
      </button>
    </div>
  );
}

export function MobileDashboard({
  user,
  os,
  connection,
  onLogout,
  fetchSubscription,
  timing = phoneTiming,
}: {
  user: User | null;
  os: string;
  connection: ReturnType<typeof usePlatformConnection>;
  onLogout(): void;
  fetchSubscription(): Promise<void>;
  timing?: PhoneTiming;
}) {
  const { t, language, setLanguage } = useLanguage();
  const [tab, setTab] = useState<PhoneTab>('home');
  const [overlay, setOverlay] = useState<PhoneOverlay | null>(null);
  const [pairOpen, setPairOpen] = useState(false);
  const [sheet, setSheet] = useState(false);
  const [search, setSearch] = useState('');
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const [clock, setClock] = useState(Date.now());
  // the location and node for the next connect; none is the fastest choice
  const [choice, setChoice] = useState<{ location: Location; node: NodeInfo | null } | null>(null);
  const sub = useSubscription();
  const nodes = sub.groupedNodes;
  const delays = useNodeDelays();
  const { testAllDelays } = delays;
  const { toast } = useToast();
  const reportFailure = useFailureToast();
  const plan = usePlanName(user);
  const [realIpFailed, setRealIpFailed] = useState(false);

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
  useEffect(() => {
    if (overlay !== 'connection-details') return;
    const timer = setInterval(() => setClock(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [overlay]);

  // the Android back key closes the overlay, or returns home
  useEffect(
    () =>
      listen('back-button', () => {
        if (overlay) setOverlay(null);
        else setTab('home');
      }),
    [overlay],
  );

  // live traffic while connected; the session usage starts again from 0
  const { session, speed } = useTrafficEvents(connection.state === 'connected', os);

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

  const used = Number(user?.upload_traffic ?? 0) + Number(user?.download_traffic ?? 0);
  const total = Number(user?.transfer_enable ?? 0);
  const percent = total > 0 ? Math.min(100, (used / total) * 100) : 0;
  const connected = connection.state === 'connected';
  const connecting = connection.state === 'connecting';

  const countryCodes = useMemo(() => (nodes?.countries ?? []).map((c) => c.code), [nodes]);
  const countries = useMemo(() => {
    const q = search.trim().toLowerCase();
    return (nodes?.countries ?? []).filter(
      (c) =>
        !q ||
        c.name.toLowerCase().includes(q) ||
        c.code.toLowerCase().includes(q) ||
        (nodes?.nodesByCountry?.[c.code] ?? []).some((n) => n.name.toLowerCase().includes(q)),
    );
  }, [nodes, search]);

  const row = (key: string, label: string, icon: ReactNode, action: () => void, extra?: ReactNode) => (
    <button key={key} className="service-item" data-testid={`phone-${key}`} onClick={action}>
      {icon}
      <span className="grow">{t(label)}</span>
      {extra ?? <ChevronRight size={14} />}
    </button>
  );

  let content: ReactNode;
  if (tab === 'home') {
    content = (
      <div className="phone-home" data-testid="phone-home">
        <div className="phone-map">
          <MapVisualization
            state={connection.state}
            locationId={connection.location?.id}
            exitCountry={connection.proxyIp?.countryCode}
            realCountry={realIp?.countryCode}
            countries={countryCodes}
          />
        </div>
        <div className="phone-status">
          <Shield size={40} className={connected ? 'ok' : 'status-icon'} />
          <div>
            <div className="status-title">{t(connecting ? 'connecting_text' : connected ? 'protected' : 'unprotected')}</div>
            <div className="muted small">{t(connecting ? 'establishing_tunnel' : connected ? 'connection_secure' : 'connect_to_protect')}</div>
          </div>
        </div>
        <button className="card usage-card" onClick={() => setOverlay('connection-details')} data-testid="usage-card">
          <div className="order-head">
            <strong>{t('traffic_usage')}</strong>
            <span className="muted" data-testid="phone-plan">{planNameText(plan, t('free_plan'))}</span>
          </div>
          <div className="muted small">
            {t('used')} {formatBytes(used)} / {t('total')} {formatBytes(total)}
          </div>
          <div className="bar bar-down">
            <span style={{ width: `${percent}%` }} />
          </div>
          <div className="row small">
            <span className="grow">{t('remaining_traffic')} {formatBytes(Math.max(0, total - used))}</span>
            <span>{t('remaining_days')} {daysLeft(user?.expired_at as number | null | undefined)}</span>
          </div>
          <div className="muted small">{t('session_usage')} {formatBytes(session)}</div>
        </button>
        <div className="card connect-card">
          <div className="muted small">{t(connected ? 'connected_to' : connecting ? 'connecting_status' : 'current_selection')}</div>
          <button className="link" onClick={() => setTab('countries')}>
            {(connection.location ?? choice?.location)?.country ?? t('fastest_server')} · {(connection.node ?? choice?.node)?.name ?? t('auto_select_optimal')}
          </button>
          <Button
            size="lg"
            variant={connected ? 'destructive' : 'primary'}
            data-testid="phone-connect"
            onClick={() => (connected ? void connection.disconnect() : connecting ? void connection.cancel() : connectTo(choice?.location ?? null, choice?.node ?? null))}
          >
            {t(connected ? 'disconnect' : connecting ? 'cancel' : 'quick_connect')}
          </Button>
        </div>
      </div>
    );
  } else if (tab === 'countries') {
    content = (
      <PullToRefresh onRefresh={refreshNodes}>
        <div className="panel-body" data-testid="phone-countries">
          <h2>{t('nodes_title')}</h2>
          <ProxyModeButtons />
          {ios && !connected ? (
            <Button variant="outline" onClick={() => connectTo(choice?.location ?? null, choice?.node ?? null)} data-testid="phone-test-delay">
              <Gauge size={14} /> {t('connect_to_test')}
            </Button>
          ) : (
            <Button variant="outline" disabled={delays.testing} onClick={() => void testDelays()} data-testid="phone-test-delay">
              <Gauge size={14} className={delays.testing ? 'pulse' : ''} /> {t('test_delay')}
            </Button>
          )}
          <input className="input" placeholder={t('search_nodes')} value={search} onChange={(e) => setSearch(e.target.value)} />
          <button className="service-item" data-testid="phone-fastest" onClick={() => setChoice(null)}>
            <Zap size={16} /> <span className="grow">{t('fastest_server')}</span>
          </button>
          {countries.map((c) => {
            const best = delayDisplay(delays.getCountryBestDelay(nodes?.nodesByCountry?.[c.code] ?? []) ?? undefined);
            return (
            <button
              key={c.code}
              data-testid={`phone-country-${c.code}`}
              className="service-item"
              onClick={() => {
                const first = nodes?.nodesByCountry?.[c.code]?.[0] ?? null;
                const location = { id: c.code, country: c.name, flagCode: c.code };
                setChoice({ location, node: first });
                setTab('home');
                connectTo(location, first);
              }}
            >
              <FlagIcon code={c.code} />
              <span className="grow">{c.name}</span>
              {best ? <span className={`delay tone-${best.tone}`}>{best.text}</span> : null}
              <span className="muted small">{nodes?.nodesByCountry?.[c.code]?.length ?? 0}</span>
            </button>
            );
          })}
        </div>
      </PullToRefresh>
    );
  } else if (tab === 'shop') {
    content = <ShopPanel onClose={() => setTab('home')} opener="phone" useCache />;
  } else {
    content = (
      <PullToRefresh onRefresh={() => fetchSubscription().catch((e) => reportFailure(e, 'refresh_failed'))}>
        <div className="panel-body" data-testid="phone-settings">
          <div className="card">
            <strong>{user?.email ?? t('guest')}</strong>
            <div className="muted small">
              {t('traffic_used')} {formatBytes(used)} / {formatBytes(total)}
            </div>
            <div className={`bar bar-${usageColour(percent)}`}>
              <span style={{ width: `${percent}%` }} />
            </div>
            <div className="muted small">
              {t('expires')} {localDate(user?.expired_at as number | undefined)} · {t('reset_day')} {String(user?.reset_day ?? '-')}
            </div>
          </div>
          <h4 className="muted">{t('account')}</h4>
          {row('orders', 'orders', <Receipt size={16} />, () => setOverlay('orders'))}
          {row('invite', 'invite', <Users size={16} />, () => setOverlay('invite'))}
          <h4 className="muted">{t('devices')}</h4>
          {row('pair-tv', 'pair_tv', <Tv size={16} />, () => setPairOpen(true))}
          <h4 className="muted">{t('features')}</h4>
          {row('netshield', 'netshield_setting', <Shield size={16} />, () => {}, <span className="muted small">{t('on')}</span>)}
          <h4 className="muted">{t('general')}</h4>
          {row('language', 'language', <Globe size={16} />, () => setSheet(true), <span className="muted small">{languageNames[language]}</span>)}
          {row('notices', 'notifications', <Bell size={16} />, () => setOverlay('notices'))}
          {row('traffic-log', 'traffic_logs', <FileClock size={16} />, () => setOverlay('traffic-log'))}
          {row('support', 'help_support', <LifeBuoy size={16} />, () => setOverlay('support'))}
          {row('advanced', 'advanced_settings', <Wrench size={16} />, () => setOverlay('advanced-settings'))}
          <Button variant="destructive" onClick={onLogout} data-testid="phone-sign-out">{t('sign_out')}</Button>
        </div>
      </PullToRefresh>
    );
  }

  return (
    <div className="phone" data-view="phone-dashboard" data-tab={tab}>
      <ServiceAlerts status={serviceStatus(user)} onAction={() => setTab('shop')} />
      <main className="phone-content">{content}</main>
      <nav className="phone-tabs">
        {(
          [
            ['home', 'nav_home', <Home size={20} key="h" />],
            ['countries', 'nav_nodes', <Globe size={20} key="c" />],
            ['shop', 'nav_shop', <ShoppingBag size={20} key="s" />],
            ['settings', 'nav_settings', <Settings size={20} key="g" />],
          ] as [PhoneTab, string, ReactNode][]
        ).map(([key, label, icon]) => (
          <button key={key} className={`phone-tab ${tab === key ? 'active' : ''}`} onClick={() => setTab(key)} data-testid={`tab-${key}`}>
            {icon}
            <span>{t(label)}</span>
          </button>
        ))}
      </nav>
      {overlay ? (
        <section className="phone-overlay" data-testid={`overlay-${overlay}`}>
          <header className="panel-toolbar">
            <button className="icon-button" aria-label={t('back')} onClick={() => setOverlay(null)}>
              <ArrowLeft size={18} />
            </button>
            <h3>{t(overlayTitle[overlay])}</h3>
            <span />
          </header>
          {overlay === 'orders' ? <OrdersPanel opener="phone" /> : null}
          {overlay === 'invite' ? <InvitePanel /> : null}
          {overlay === 'notices' ? <NoticesPanel /> : null}
          {overlay === 'traffic-log' ? <TrafficLogPanel /> : null}
          {overlay === 'advanced-settings' ? <AdvancedOverlay os={os} /> : null}
          {overlay === 'support' ? <SupportOverlay user={user} /> : null}
          {overlay === 'connection-details' ? (
            <dl className="summary card" data-testid="connection-details">
              <dt>{t('location')}</dt>
              <dd>
                {connection.location ? <FlagIcon code={connection.location.flagCode} size={16} /> : null} {connection.location?.country ?? t('no_server_selected')}
              </dd>
              <dt>{t('connection')}</dt>
              <dd>{t(connected ? 'connected_status' : 'disconnected_status')}</dd>
              <dt>{t('local_ip')}</dt>
              <dd>{realIp?.ip ?? (realIpFailed ? '-' : t('fetching'))}</dd>
              <dt>{t('vpn_ip')}</dt>
              <dd>{connection.proxyIp?.ip ?? (connection.proxyIpFailed ? '-' : t('fetching'))}</dd>
              <dt>{t('realtime_speed')}</dt>
              <dd>
                {t('download')} {formatBytes(speed.down)}/s · {t('upload')} {formatBytes(speed.up)}/s
              </dd>
              <dt>{t('connection_duration')}</dt>
              <dd>{duration(connected && connection.connectedAt ? Math.floor((clock - connection.connectedAt) / 1000) : 0, t)}</dd>
              <dt>{t('server')}</dt>
              <dd>{connection.node?.server ?? '-'}</dd>
              <dt>{t('city_node')}</dt>
              <dd>{connection.node?.name ?? '-'}</dd>
              <dt>{t('encryption_protocol')}</dt>
              <dd>{connection.node?.protocol ? connection.node.protocol.toUpperCase() : '-'}</dd>
            </dl>
          ) : null}
        </section>
      ) : null}
      {sheet ? (
        <div className="phone-sheet" data-testid="language-sheet">
          {sheetLanguages.map((l) => (
            <button
              key={l}
              className={`service-item ${l === language ? 'active' : ''}`}
              onClick={() => {
                setLanguage(l);
                setSheet(false);
              }}
            >
              {languageNames[l]}
            </button>
          ))}
        </div>
      ) : null}
      <TvPairingDialog open={pairOpen} onClose={() => setPairOpen(false)} />
    </div>
  );
}
