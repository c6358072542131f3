import { useEffect, useRef, useState } from 'react';
import '../tv/TVApp.css';
import { AppIcon } from '../components/AppIcon';
import { ImportantNoticeDialog } from '../components/ImportantNoticeDialog';
import { UpdateDialog } from '../components/UpdateDialog';
import { useAppInit } from '../hooks/useAppInit';
import type { User } from '../lib/types';
import { useStartupNotices } from '../hooks/useStartupNotices';
import { useFailureToast } from '../hooks/useFailureToast';
import { useLanguage } from '../i18n/LanguageProvider';
import { saveSubscription } from '../lib/core-freshness';
import { refreshSubscriptionNow } from '../lib/subscription-events';
import { usePlatformConnection } from '../mobile/usePlatformConnection';
import { usePlatformCoreInit } from '../mobile/usePlatformCoreInit';
import { cachedPlatformInfo, loadPlatformInfo } from '../lib/platform';
import { serviceStatus } from '../hooks/useServiceStatus';
import { NodeDelaysProvider } from '../providers/NodeDelaysProvider';
import { OssConfigProvider, useOssConfig } from '../providers/OssConfigProvider';
import { SubscriptionProvider } from '../providers/SubscriptionProvider';
import { ToastProvider, useToast } from '../providers/ToastProvider';
import { InitErrorView } from '../views/StartViews';
import { TVFocusProvider } from '../tv/TVFocusProvider';
import { TvMain } from '../tv/TvMain';
import { TvPairingScreen } from '../tv/TvPairingScreen';
import { TvSignIn } from '../tv/TvSignIn';

// The TV is laid out at 1920 x 1080 and scaled as a whole to the window.
export function tvScale(width: number, height: number, previous: number): number {
  const s = Math.min(width / 1920, height / 1080);
  return Number.isFinite(s) && s > 0 ? s : previous;
}

function useTvScale(): number {
  const [scale, setScale] = useState(() => tvScale(window.innerWidth, window.innerHeight, 1));
  useEffect(() => {
    const onResize = () => setScale((p) => tvScale(window.innerWidth, window.innerHeight, p));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return scale;
}

function TvShell() {
  const { t } = useLanguage();
  const { config, setConfig } = useOssConfig();
  const [os, setOs] = useState(cachedPlatformInfo()?.os ?? 'android-tv');
  useEffect(() => {
    void loadPlatformInfo().then((i) => setOs(i.os));
  }, []);
  const { toast } = useToast();
  const reportFailure = useFailureToast();
  // the account-status gate of the desktop: a blocked connect is only told
  const user = useRef<User | null>(null);
  const connection = usePlatformConnection({
    platform: 'tv',
    os,
    blockedReason: () => serviceStatus(user.current).blockedReason,
    onConnectBlocked: (reason) => toast({ type: 'warning', title: reason }),
    onFailure: (e) => reportFailure(e),
  });
  const init = useAppInit({ setOssConfig: setConfig, onLogout: () => core.resetCore() });
  user.current = init.user;
  const core = usePlatformCoreInit({ os, viewIsApp: init.view === 'app', fetchSubscription: () => init.fetchSubscription() });
  const notices = useStartupNotices(init.view, config);
  const [pairing, setPairing] = useState(false);
  const scale = useTvScale();

  const logout = () => {
    connection.reset();
    void init.handleLogout();
  };

  let body;
  switch (init.view) {
    case 'loading':
      body = (
        <div className="start-view" data-view="loading">
          <AppIcon size={72} className="pulse" />
          <p className="muted">{t('loading')}</p>
        </div>
      );
      break;
    case 'init_error':
      body = <InitErrorView error={init.initError} onRetry={init.retry} />;
      break;
    case 'app':
      body = (
        <NodeDelaysProvider>
          <SubscriptionProvider>
            <TvMain user={init.user} connection={connection} onLogout={logout} fetchSubscription={() => refreshSubscriptionNow(saveSubscription, init.setUser)} />
          </SubscriptionProvider>
        </NodeDelaysProvider>
      );
      break;
    default:
      body = pairing ? (
        <TvPairingScreen
          onBack={() => setPairing(false)}
          onSignedIn={(u) => {
            setPairing(false);
            init.handleLoginSuccess(u);
          }}
        />
      ) : (
        <TvSignIn onLoginSuccess={init.handleLoginSuccess} onPair={() => setPairing(true)} />
      );
  }
  return (
    <div className="tv-viewport">
      <div className="tv-stage app-root" data-current-view={init.view} style={{ transform: `scale(${scale})` }} data-scale={scale}>
        {body}
      </div>
      {notices.notice ? <ImportantNoticeDialog notice={notices.notice} onClose={notices.closeNotice} /> : null}
      {notices.update ? <UpdateDialog offer={notices.update} onClose={notices.closeUpdate} /> : null}
    </div>
  );
}

export default function TVApp() {
  return (
    <OssConfigProvider>
      <ToastProvider>
        <TVFocusProvider>
          <TvShell />
        </TVFocusProvider>
      </ToastProvider>
    </OssConfigProvider>
  );
}
