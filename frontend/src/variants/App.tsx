import { useEffect } from 'react';
import { ImportantNoticeDialog, UpdateDialog } from '../components/NoticeDialogs';
import { useAppInit } from '../hooks/useAppInit';
import { useIsMobile } from '../hooks/useIsMobile';
import { useStartupNotices } from '../hooks/useStartupNotices';
import { watchDragRegions } from '../lib/drag-region';
import { OssConfigProvider, useOssConfig } from '../providers/OssConfigProvider';
import { ToastProvider } from '../providers/ToastProvider';
import { PaymentPollingProvider } from '../hooks/usePaymentPolling';
import { MainScreen } from '../views/MainScreen';
import { SignInViews } from '../views/SignInViews';
import { InitErrorView, LoadingView } from '../views/StartViews';
import { PhoneDashboardPlace } from './MobileApp';

function DesktopShell() {
  const { config, setConfig } = useOssConfig();
  const init = useAppInit({ setOssConfig: setConfig });
  const notices = useStartupNotices(init.view, config);
  const narrow = useIsMobile();

  useEffect(() => watchDragRegions(), []);

  let body;
  switch (init.view) {
    case 'loading':
      body = <LoadingView />;
      break;
    case 'init_error':
      body = <InitErrorView error={init.initError} onRetry={init.retry} />;
      break;
    case 'app':
      body = narrow ? <PhoneDashboardPlace /> : <MainScreen user={init.user} onLogout={() => void init.handleLogout()} />;
      break;
    default:
      body = <SignInViews view={init.view} setView={init.setView} onLoginSuccess={init.handleLoginSuccess} />;
  }
  return (
    <PaymentPollingProvider onUserUpdated={init.setUser}>
      <div className="app-root" data-current-view={init.view}>
        {body}
        {notices.notice ? <ImportantNoticeDialog notice={notices.notice} onClose={notices.closeNotice} /> : null}
        {notices.update ? <UpdateDialog offer={notices.update} onClose={notices.closeUpdate} /> : null}
      </div>
    </PaymentPollingProvider>
  );
}

export default function App() {
  return (
    <OssConfigProvider>
      <ToastProvider>
        <DesktopShell />
      </ToastProvider>
    </OssConfigProvider>
  );
}
