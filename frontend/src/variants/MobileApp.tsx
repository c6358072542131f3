import { useEffect, useState } from 'react';
import '../account.css';
import '../mobile/mobile.css';
import { AppIcon } from '../components/AppIcon';
import { useAppInit } from '../hooks/useAppInit';
import { useFailureToast } from '../hooks/useFailureToast';
import { useLanguage } from '../i18n/LanguageProvider';
import { saveSubscription } from '../lib/core-freshness';
import { refreshSubscriptionNow } from '../lib/subscription-events';
import { cachedPlatformInfo, loadPlatformInfo } from '../lib/platform';
import { MobileDashboard } from '../mobile/MobileDashboard';
import { usePlatformConnection } from '../mobile/usePlatformConnection';
import { usePlatformCoreInit } from '../mobile/usePlatformCoreInit';
import { NodeDelaysProvider } from '../providers/NodeDelaysProvider';
import { OssConfigProvider, useOssConfig } from '../providers/OssConfigProvider';
import { SubscriptionProvider } from '../providers/SubscriptionProvider';
import { ToastProvider } from '../providers/ToastProvider';
import { AuthFormSwitch } from '../views/AuthFormSwitch';
import { InitErrorView } from '../views/StartViews';
import { AppFrame } from './AppFrame';

// The desktop's narrow layout keeps its place for the phone dashboard.
export function PhoneDashboardPlace() {
  const { t } = useLanguage();
  return (
    <div className="start-view" data-view="phone-dashboard">
      <AppIcon size={48} />
      <p className="muted">{t('nav_home')}</p>
    </div>
  );
}

function PhoneLoading() {
  const { t } = useLanguage();
  const [lines, setLines] = useState<string[]>([]);
  useEffect(() => {
    const on = (e: Event) => setLines([...((e as CustomEvent<string[]>).detail ?? [])]);
    window.addEventListener('init-log', on);
    return () => window.removeEventListener('init-log', on);
  }, []);
  return (
    <div className="start-view" data-view="loading">
      <AppIcon size={48} className="pulse" />
      <p className="muted">{t('loading')}</p>
      <pre className="init-lines muted small">{lines.join('\n')}</pre>
    </div>
  );
}

function PhoneShell() {
  const { config, setConfig } = useOssConfig();
  const [os, setOs] = useState(cachedPlatformInfo()?.os ?? 'android');
  useEffect(() => {
    void loadPlatformInfo().then((i) => setOs(i.os));
  }, []);
  const reportFailure = useFailureToast();
  const connection = usePlatformConnection({ platform: 'mobile', os, onFailure: (e) => reportFailure(e) });
  const init = useAppInit({
    setOssConfig: setConfig,
    onLogout: () => {
      connection.reset();
      core.resetCore();
    },
  });
  const core = usePlatformCoreInit({ os, viewIsApp: init.view === 'app', fetchSubscription: () => init.fetchSubscription() });

  let body;
  switch (init.view) {
    case 'loading':
      body = <PhoneLoading />;
      break;
    case 'init_error':
      body = <InitErrorView error={init.initError} onRetry={init.retry} />;
      break;
    case 'app':
      body = (
        <NodeDelaysProvider>
          <SubscriptionProvider>
            <MobileDashboard
              user={init.user}
              os={os}
              connection={connection}
              onLogout={() => void init.handleLogout()}
              fetchSubscription={() => refreshSubscriptionNow(saveSubscription, init.setUser)}
            />
          </SubscriptionProvider>
        </NodeDelaysProvider>
      );
      break;
    default:
      body = <AuthFormSwitch view={init.view} setView={init.setView} onLoginSuccess={init.handleLoginSuccess} />;
  }
  return (
    <AppFrame init={init} config={config}>
      {body}
    </AppFrame>
  );
}

export default function MobileApp() {
  return (
    <OssConfigProvider>
      <ToastProvider>
        <PhoneShell />
      </ToastProvider>
    </OssConfigProvider>
  );
}
