import { Info } from 'lucide-react';
import { Button } from '../../components/Button';
import { FlagIcon } from '../../components/FlagIcon';
import { GlowBorder } from '../../components/GlowBorder';
import type { Connection, Location } from '../../hooks/useConnection';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { Country } from '../../lib/nodes';
import type { ServiceStatus } from '../../hooks/useServiceStatus';

// The automatic choice shows as the exit IP's country once that is known.
export function resolvedLocation(conn: Pick<Connection, 'activeLocation' | 'proxyIp'>): Location | null {
  const loc = conn.activeLocation;
  if (loc?.id === 'auto' && conn.proxyIp?.countryCode) {
    const code = conn.proxyIp.countryCode;
    return { id: code, country: conn.proxyIp.country || code, flagCode: code };
  }
  return loc;
}

export function ConnectionCard({
  conn,
  countries,
  status,
  onChangeServer,
}: {
  conn: Connection;
  countries: Country[];
  status: ServiceStatus;
  onChangeServer(): void;
}) {
  const { t } = useLanguage();
  const loc = conn.activeLocation;
  const isAuto = !loc || loc.id === 'auto';
  const title = conn.activeNode?.name ?? (loc && !isAuto ? `${loc.country} ${t('fastest_server')}` : t('fastest_server'));
  const flag = isAuto ? countries[0]?.code : loc?.flagCode;

  if (conn.connectionState === 'connected') {
    const shown = resolvedLocation(conn);
    return (
      <div className="connection-card glass-card" data-testid="connection-card" data-state="connected">
        <div className="card-head">
          <FlagIcon code={shown?.flagCode === '⚡' ? '' : shown?.flagCode} size={36} />
          <div>
            <div className="card-title">{conn.activeNode?.name ?? title}</div>
            <div className="muted">{shown?.country}</div>
          </div>
        </div>
        <div className="card-actions">
          <Button variant="secondary" onClick={onChangeServer} data-testid="change-server">
            {t('change_server')}
          </Button>
          <Button variant="destructive" onClick={() => void conn.handleDisconnect()} data-testid="disconnect">
            {t('disconnect')}
          </Button>
        </div>
      </div>
    );
  }

  if (conn.connectionState === 'connecting' || conn.connectionState === 'reconnecting') {
    return (
      <div className="connection-card glass-card" data-testid="connection-card" data-state={conn.connectionState}>
        <div className="card-head">
          <FlagIcon code={flag} size={36} />
          <div>
            <div className="card-title">{title}</div>
            <div className="muted pulse">{t('assigning_ip')}</div>
          </div>
        </div>
        <Button variant="secondary" disabled size="lg">
          {t('cancel')}
        </Button>
      </div>
    );
  }

  const more = Math.max(0, countries.length - 3);
  return (
    <div className="connection-card glass-card" data-testid="connection-card" data-state="disconnected">
      <div className="card-head">
        <FlagIcon code={flag} size={36} />
        <div>
          <div className="card-title">{title}</div>
          {isAuto ? (
            <div className="muted auto-from">
              {t('auto_selected_from')}
              {countries.slice(0, 3).map((c) => (
                <FlagIcon key={c.code} code={c.code} size={16} />
              ))}
              {more > 0 ? <span>+{more}</span> : null}
              <span title={t('auto_select_lowest')} className="info-mark">
                <Info size={12} />
              </span>
            </div>
          ) : null}
        </div>
      </div>
      <div className={status.canConnect ? '' : 'dimmed'}>
        <GlowBorder color="gradient" rotate>
          <Button size="lg" onClick={() => void conn.handleConnect(loc ?? undefined, conn.activeNode ?? undefined)} data-testid="connect">
            {t('connect')}
          </Button>
        </GlowBorder>
      </div>
      {!status.canConnect && status.blockedReason ? <div className="blocked-reason">{t(status.blockedReason)}</div> : null}
    </div>
  );
}
