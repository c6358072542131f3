import { Bell, ChevronRight, FileClock, Gauge, Globe, Home, LifeBuoy, Receipt, Settings, Shield, ShoppingBag, Tv, Users, Wrench, Zap } from 'lucide-react';
import { useMemo, useState, type ReactNode } from 'react';
import { Button } from '../components/Button';
import { FlagIcon } from '../components/FlagIcon';
import { ServiceAlerts } from '../components/ServiceAlerts';
import { usePlanName } from '../hooks/usePlanName';
import { useFailureToast } from '../hooks/useFailureToast';
import { serviceStatus } from '../hooks/useServiceStatus';
import { languageNames } from '../i18n/languages';
import { useLanguage } from '../i18n/LanguageProvider';
import type { User } from '../lib/types';
import { ShopPanel } from '../panels/ShopPanel';
import { delayDisplay, useNodeDelays } from '../providers/NodeDelaysProvider';
import { useSubscription } from '../providers/SubscriptionProvider';
import { MapVisualization } from '../views/main/MapVisualization';
import { LanguageSheet, PhoneOverlayView } from './PhoneOverlays';
import { AccountCard, UsageCard } from './PhoneUsage';
import { ProxyModeButtons } from './ProxyModeButtons';
import { PullToRefresh } from './PullToRefresh';
import { TvPairingDialog } from './TvPairingDialog';
import type { usePlatformConnection } from './usePlatformConnection';
import { phoneTiming, usePhoneSession, type PhoneTab, type PhoneTiming } from './usePhoneSession';

// The phone's main screen: four tabs (home, node list, shop, settings), the
// overlays over them and the TV pairing dialog. What it keeps is in
// usePhoneSession; the usage cards and the overlays are their own modules.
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
  const { t, language } = useLanguage();
  const plan = usePlanName(user);
  const phone = usePhoneSession({ user, os, connection, fetchSubscription, timing });
  const { tab, setTab, overlay, setOverlay, choice, setChoice, ios, connectTo, testDelays } = phone;
  const [search, setSearch] = useState('');
  const nodes = useSubscription().groupedNodes;
  const delays = useNodeDelays();
  const reportFailure = useFailureToast();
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
            realCountry={phone.realIp?.countryCode}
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
        <UsageCard user={user} plan={plan} session={phone.traffic.session} onOpen={() => setOverlay('connection-details')} />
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
      <PullToRefresh onRefresh={phone.refreshNodes}>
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
          <AccountCard user={user} />
          <h4 className="muted">{t('account')}</h4>
          {row('orders', 'orders', <Receipt size={16} />, () => setOverlay('orders'))}
          {row('invite', 'invite', <Users size={16} />, () => setOverlay('invite'))}
          <h4 className="muted">{t('devices')}</h4>
          {row('pair-tv', 'pair_tv', <Tv size={16} />, () => phone.setPairOpen(true))}
          <h4 className="muted">{t('features')}</h4>
          {row('netshield', 'netshield_setting', <Shield size={16} />, () => {}, <span className="muted small">{t('on')}</span>)}
          <h4 className="muted">{t('general')}</h4>
          {row('language', 'language', <Globe size={16} />, () => phone.setSheet(true), <span className="muted small">{languageNames[language]}</span>)}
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
        <PhoneOverlayView
          overlay={overlay}
          onBack={() => setOverlay(null)}
          user={user}
          os={os}
          figures={{ connection, realIp: phone.realIp, realIpFailed: phone.realIpFailed, speed: phone.traffic.speed }}
        />
      ) : null}
      {phone.sheet ? <LanguageSheet onClose={() => phone.setSheet(false)} /> : null}
      <TvPairingDialog open={phone.pairOpen} onClose={() => phone.setPairOpen(false)} />
    </div>
  );
}
