import { Globe, Home, Settings, Shield } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { User } from '../lib/types';
import { useFailureToast } from '../hooks/useFailureToast';
import { planNameText, usePlanName } from '../hooks/usePlanName';
import { useLanguage } from '../i18n/LanguageProvider';
import { ServiceAlerts } from '../components/ServiceAlerts';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { serviceStatus } from '../hooks/useServiceStatus';
import { useSubscription } from '../providers/SubscriptionProvider';
import { useThemeContext } from '../theme/ThemeProvider';
import type { IpInfo, usePlatformConnection } from '../mobile/usePlatformConnection';
import { MapVisualization } from '../views/main/MapVisualization';
import { useTVFocus } from './TVFocusProvider';
import { useDpadNavigation } from './useDpadNavigation';

type Page = 'home' | 'countries' | 'settings';

export function TvMain({
  user,
  connection,
  onLogout,
  fetchSubscription,
}: {
  user: User | null;
  connection: ReturnType<typeof usePlatformConnection>;
  onLogout(): void;
  fetchSubscription(): Promise<void>;
}) {
  const { t, language, setLanguage } = useLanguage();
  const { nextTheme } = useThemeContext();
  const focus = useTVFocus();
  const [page, setPage] = useState<Page>('home');
  const [refreshing, setRefreshing] = useState(false);
  const reportFailure = useFailureToast();
  const plan = usePlanName(user);
  const nodes = useSubscription().groupedNodes;
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const countryCodes = useMemo(() => (nodes?.countries ?? []).map((c) => c.code), [nodes]);
  const navRefs = useRef<Record<Page, HTMLButtonElement | null>>({ home: null, countries: null, settings: null });

  useDpadNavigation({ onBack: () => page !== 'home' && setPage('home'), enabled: !focus.modalOpen });

  // the navigation column focuses its selected item when its region is active
  useEffect(() => {
    if (focus.region === 'nav') navRefs.current[page]?.focus();
  }, [focus.region, page]);

  useEffect(() => {
    let alive = true;
    invoke<IpInfo>('get_real_ip').then(
      (ip) => alive && setRealIp(ip ?? null),
      (e) => logFailure('get_real_ip', e),
    );
    return () => {
      alive = false;
    };
  }, []);

  const connected = connection.state === 'connected';
  const nav = (p: Page, label: string, icon: JSX.Element) => (
    <button
      key={p}
      ref={(el) => {
        navRefs.current[p] = el;
        focus.register(`nav-${p}`, el, 'nav');
      }}
      className={`tv-nav-item ${page === p ? 'active' : ''}`}
      data-tv-focusable
      data-testid={`tv-nav-${p}`}
      onFocus={() => focus.setRegion('nav')}
      onClick={() => setPage(p)}
    >
      {icon}
      <span>{t(label)}</span>
    </button>
  );

  return (
    <div className="tv-main" data-view="app">
      <div className="tv-map" aria-hidden>
        <MapVisualization
          state={connection.state}
          locationId={connection.location?.id}
          exitCountry={connection.proxyIp?.countryCode}
          realCountry={realIp?.countryCode}
          countries={countryCodes}
        />
      </div>
      <nav className="tv-nav">
        {nav('home', 'home', <Home size={32} />)}
        {nav('countries', 'countries', <Globe size={32} />)}
        {nav('settings', 'settings', <Settings size={32} />)}
      </nav>
      <section className="tv-content" onFocus={() => focus.setRegion('content')}>
        <ServiceAlerts status={serviceStatus(user)} onAction={() => setPage('settings')} />
        {page === 'home' ? (
          <div className="tv-home" data-testid="tv-home">
            <Shield size={72} className={connected ? 'ok' : 'status-icon'} />
            <h1>{t(connected ? 'protected' : connection.state === 'connecting' ? 'connecting' : 'unprotected')}</h1>
            <p className="muted">{connection.location?.country ?? t('fastest_server')}</p>
            <button
              className="tv-button primary"
              data-tv-focusable
              data-testid="tv-connect"
              onClick={() => void (connected ? connection.disconnect() : connection.state === 'connecting' ? connection.cancel() : connection.connect(null, null))}
            >
              {t(connected ? 'disconnect' : connection.state === 'connecting' ? 'cancel' : 'connect')}
            </button>
            {!connected ? <p className="muted">{t('press_select_to_connect')}</p> : null}
          </div>
        ) : null}
        {page === 'countries' ? (
          <div className="tv-grid" data-testid="tv-countries">
            {(nodes?.countries ?? []).map((c) => (
              <button
                key={c.code}
                className="tv-card"
                data-tv-focusable
                onClick={() => {
                  const first = nodes?.nodesByCountry?.[c.code]?.[0] ?? null;
                  setPage('home');
                  void connection.connect({ id: c.code, country: c.name, flagCode: c.code }, first);
                }}
              >
                <span className="tv-flag">{c.code}</span>
                <span>{c.name}</span>
              </button>
            ))}
            {(nodes?.countries ?? []).length === 0 ? <p className="muted">{t('no_nodes_available')}</p> : null}
          </div>
        ) : null}
        {page === 'settings' ? (
          <div className="tv-settings" data-testid="tv-settings">
            <div className="tv-card">
              <div>{user?.email ?? t('guest')}</div>
              <div className="muted" data-testid="tv-plan">{planNameText(plan, t('free_plan'))}</div>
            </div>
            <button
              className="tv-button"
              data-tv-focusable
              disabled={refreshing}
              onClick={() => {
                setRefreshing(true);
                void fetchSubscription()
                  .catch((e) => reportFailure(e, 'refresh_failed'))
                  .finally(() => setRefreshing(false));
              }}
            >
              {t(refreshing ? 'refreshing' : 'refresh_subscription')}
            </button>
            <button className="tv-button" data-tv-focusable data-testid="tv-language" onClick={() => setLanguage(language === 'zh-CN' ? 'en' : 'zh-CN')}>
              {t('language')}: {language === 'zh-CN' ? '中文 (简体)' : 'English'}
            </button>
            <button className="tv-button" data-tv-focusable data-testid="tv-theme" onClick={nextTheme}>
              {t('theme')}
            </button>
            <button className="tv-button" data-tv-focusable data-testid="tv-logout" onClick={onLogout}>
              {t('logout')}
            </button>
            <button className="tv-button" data-tv-focusable onClick={() => setPage('home')}>
              {t('back')}
            </button>
          </div>
        ) : null}
      </section>
    </div>
  );
}
