import { useMemo } from 'react';
import type { User } from '../../lib/types';
import type { Connection } from '../../hooks/useConnection';
import { useWindowVisibility } from '../../hooks/useWindowVisibility';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { ServiceStatus } from '../../hooks/useServiceStatus';
import { maskIp } from '../../lib/utils';
import { useSubscription } from '../../providers/SubscriptionProvider';
import { ConnectionCard } from './ConnectionCard';
import { MapVisualization } from './MapVisualization';
import { TrafficGraph } from './TrafficGraph';

export function Dashboard({ user, conn, status, onChangeServer }: { user: User | null; conn: Connection; status: ServiceStatus; onChangeServer(): void }) {
  const { t } = useLanguage();
  const sub = useSubscription();
  const visible = useWindowVisibility();
  const countries = sub.groupedNodes?.countries ?? [];
  const codes = useMemo(() => countries.map((c) => c.code), [countries]);
  // protected only once connected: while a connect or a reconnect is under
  // way the traffic does not go through the core yet
  const connected = conn.connectionState === 'connected';
  const real = conn.realIp;
  const exit = conn.proxyIp;
  // "..." while a look-up is under way, "-" once it has failed
  const pending = (failed: boolean) => (failed ? '-' : '...');
  const realMissing = pending(conn.realIpFailed);
  const exitMissing = pending(conn.proxyIpFailed);

  return (
    <main className="dashboard" data-testid="dashboard" data-connection={conn.connectionState}>
      <MapVisualization
        state={conn.connectionState}
        locationId={conn.activeLocation?.id}
        exitCountry={exit?.countryCode}
        realCountry={real?.countryCode}
        countries={codes}
      />
      <div className="dashboard-front">
        <div className="muted account-line">{user?.email ?? t('guest')}</div>
        <ConnectionCard conn={conn} countries={countries} status={status} onChangeServer={onChangeServer} />
        <div className="ip-panel glass-panel" data-testid="ip-panel">
          {!connected ? (
            <>
              <div className="ip-status unprotected">
                <span className="ip-status-title" data-testid="protection">{t('unprotected')}</span>
                <span className="muted small">{t(conn.connectionState === 'disconnected' ? 'encrypt_activity' : 'establishing_tunnel')}</span>
              </div>
              <dl className="ip-facts">
                <dt>{t('your_ip')}</dt>
                <dd data-testid="real-ip">{real?.ip ? maskIp(real.ip) : realMissing}</dd>
                <dt>{t('country')}</dt>
                <dd data-testid="real-country">{real?.country || real?.countryCode || realMissing}</dd>
                <dt>{t('provider')}</dt>
                <dd data-testid="real-provider">{real?.isp || realMissing}</dd>
              </dl>
            </>
          ) : (
            <>
              <div className="ip-status protected">
                <span className="ip-status-title" data-testid="protection">{t('protected')}</span>
                <span className="muted small" data-testid="connection-time">{conn.formatTime(conn.connectionTime)}</span>
              </div>
              <dl className="ip-facts">
                <dt>{t('vpn_ip')}</dt>
                <dd data-testid="exit-ip">{exit?.ip ? maskIp(exit.ip) : exitMissing}</dd>
                <dt>{t('country')}</dt>
                <dd data-testid="exit-country">{exit?.country || exit?.countryCode || conn.activeLocation?.country || exitMissing}</dd>
                <dt>{t('protocol')}</dt>
                <dd>{conn.activeNode?.protocol ? conn.activeNode.protocol.toUpperCase() : 'Auto'}</dd>
              </dl>
              <TrafficGraph active={visible} />
            </>
          )}
        </div>
      </div>
    </main>
  );
}
