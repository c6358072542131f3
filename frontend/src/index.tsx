import { lazy, StrictMode, Suspense } from 'react';
import { createRoot } from 'react-dom/client';
import { appConfig } from './app-config';
import { CrashBoundary } from './components/CrashScreen';
import { SuspenseFallback } from './components/SuspenseFallback';
import { LanguageProvider } from './i18n/LanguageProvider';
import { installConsoleForwarding } from './lib/frontend-logger';
import { chooseVariant, setPlatformClass } from './lib/platform';
import { releaseStartPage } from './lib/start-page';
import { pageTiming } from './lib/timing';
import { UiScaleProvider } from './scale/UiScaleProvider';
import { applyStoredTheme, ThemeProvider } from './theme/ThemeProvider';
import './styles.css';

const App = lazy(() => import('./variants/App'));
const MobileApp = lazy(() => import('./variants/MobileApp'));
const TVApp = lazy(() => import('./variants/TVApp'));

installConsoleForwarding();
applyStoredTheme();
document.title = appConfig.displayName;

// A desktop program's window, not a browser tab: no context menu, no reload
// or developer-tool keys.
document.addEventListener('contextmenu', (e) => e.preventDefault());
document.addEventListener('keydown', (e) => {
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  if (e.key === 'F5' || e.key === 'F12' || (mod && key === 'r') || (mod && e.shiftKey && key === 'i')) {
    e.preventDefault();
  }
});

const ua = navigator.userAgent;
const variant = chooseVariant(ua);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <CrashBoundary>
      <ThemeProvider>
        <Suspense fallback={<SuspenseFallback />}>
          <LanguageProvider>
            {variant === 'tv' ? (
              <TVApp />
            ) : variant === 'mobile' ? (
              <MobileApp />
            ) : (
              <UiScaleProvider>
                <App />
              </UiScaleProvider>
            )}
          </LanguageProvider>
        </Suspense>
      </ThemeProvider>
    </CrashBoundary>
  </StrictMode>,
);

releaseStartPage();

void setPlatformClass(document.documentElement, ua, pageTiming().platformMs);
