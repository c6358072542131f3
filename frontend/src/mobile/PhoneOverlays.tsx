import { ArrowLeft, Wrench } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Button } from '../components/Button';
import { FlagIcon } from '../components/FlagIcon';
import { useFailureToast } from '../hooks/useFailureToast';
import { languageNames, type Language } from '../i18n/languages';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { formatBytes } from '../lib/formatters';
import { buildChatUrl, supportFallbackUrl } from '../lib/openSupport';
import { isWebAddress } from '../lib/safe-url';
import { openInSystemBrowser } from '../lib/shop/open-payment';
import type { User } from '../lib/types';
import { InvitePanel } from '../panels/InvitePanel';
import { NoticesPanel } from '../panels/NoticesPanel';
import { OrdersPanel } from '../panels/OrdersPanel';
import { TrafficLogPanel } from '../panels/TrafficLogPanel';
import { useOssConfig } from '../providers/OssConfigProvider';
import { ProxyModeButtons } from './ProxyModeButtons';
import type { IpInfo, usePlatformConnection } from './usePlatformConnection';
import { vpn } from './vpn';

// The phone's full-screen pages over the tabs, each with a back button.
export type PhoneOverlay = 'orders' | 'invite' | 'notices' | 'traffic-log' | 'connection-details' | 'advanced-settings' | 'support';

const overlayTitle: Record<PhoneOverlay, string> = {
  orders: 'orders',
  invite: 'invite',
  notices: 'notifications',
  'traffic-log': 'traffic_logs',
  'connection-details': 'connection_details',
  'advanced-settings': 'advanced_settings',
  support: 'help_support',
};

// Messenger addresses that refuse to be framed open outside only.
export const neverFramedHosts = ['t.me', 'telegram.me', 'wa.me', 'api.whatsapp.com', 'discord.gg', 'line.me'];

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

function duration(total: number, t: (k: string) => string): string {
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `${h} ${t('hours')} ${m} ${t('minutes')} ${s} ${t('seconds')}`;
}

export interface ConnectionFigures {
  connection: ReturnType<typeof usePlatformConnection>;
  realIp: IpInfo | null;
  realIpFailed: boolean;
  speed: { up: number; down: number };
}

// The connection's details; the duration counts on each second while shown.
function ConnectionDetails({ connection, realIp, realIpFailed, speed }: ConnectionFigures) {
  const { t } = useLanguage();
  const [clock, setClock] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setClock(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const connected = connection.state === 'connected';
  return (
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
  );
}

// The overlay that is open, under its title and back button.
export function PhoneOverlayView({
  overlay,
  onBack,
  user,
  os,
  figures,
}: {
  overlay: PhoneOverlay;
  onBack(): void;
  user: User | null;
  os: string;
  figures: ConnectionFigures;
}) {
  const { t } = useLanguage();
  return (
    <section className="phone-overlay" data-testid={`overlay-${overlay}`}>
      <header className="panel-toolbar">
        <button className="icon-button" aria-label={t('back')} onClick={onBack}>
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
      {overlay === 'connection-details' ? <ConnectionDetails {...figures} /> : null}
    </section>
  );
}

const sheetLanguages: Language[] = ['en', 'zh-CN', 'zh-TW', 'jp', 'de', 'fr', 'es', 'ru'];

// The language choice, a sheet from the bottom that closes on a choice.
export function LanguageSheet({ onClose }: { onClose(): void }) {
  const { language, setLanguage } = useLanguage();
  return (
    <div className="phone-sheet" data-testid="language-sheet">
      {sheetLanguages.map((l) => (
        <button
          key={l}
          className={`service-item ${l === language ? 'active' : ''}`}
          onClick={() => {
            setLanguage(l);
            onClose();
          }}
        >
          {languageNames[l]}
        </button>
      ))}
    </div>
  );
}
