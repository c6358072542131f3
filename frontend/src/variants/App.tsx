import { useEffect } from 'react';
import { useAppInit } from '../hooks/useAppInit';
import { useIsMobile } from '../hooks/useIsMobile';
import { watchDragRegions } from '../lib/drag-region';
import { OssConfigProvider, useOssConfig } from '../providers/OssConfigProvider';
import { ToastProvider } from '../providers/ToastProvider';
import { MainScreen } from '../views/MainScreen';
import { AuthFormSwitch } from '../views/AuthFormSwitch';
import { InitErrorView, LoadingView } from '../views/StartViews';
import { AppFrame } from './AppFrame';
import { PhoneDashboardPlace } from './MobileApp';

function DesktopShell() {
  const { config, setConfig } = useOssConfig();
  const init = useAppInit({ setOssConfig: setConfig });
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
      body = <AuthFormSwitch view={init.view} setView={init.setView} onLoginSuccess={init.handleLoginSuccess} />;
  }
  return (
    <AppFrame init={init} config={config}>
      {body}
    </AppFrame>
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
