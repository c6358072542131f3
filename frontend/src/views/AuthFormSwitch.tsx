import { useEffect, useState } from 'react';
import '../account.css';
import { TitleBar } from '../components/TitleBar';
import type { View } from '../hooks/useAppInit';
import type { User } from '../lib/types';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { AuthRightPanel } from './auth/AuthRightPanel';
import { RegisterForm, ResetForm } from './auth/CodeFlowForm';
import { LoginForm } from './auth/LoginForm';

// The sign-in layout: the title bar, the active form on the
// left with its footer link, a decorative panel on the right.
export function AuthFormSwitch({
  view,
  setView,
  onLoginSuccess,
}: {
  view: Extract<View, 'login' | 'register' | 'reset'>;
  setView(view: View): void;
  onLoginSuccess(user: User): void;
}) {
  const { t } = useLanguage();
  const [variant, setVariant] = useState(3);
  useEffect(() => {
    let live = true;
    invoke<number>('get_auth_right_ui_variant').then(
      (v) => live && typeof v === 'number' && setVariant(v),
      (e) => logFailure('get_auth_right_ui_variant', e),
    );
    return () => {
      live = false;
    };
  }, []);

  const footer =
    view === 'login'
      ? { text: 'no_account', link: 'create_account', to: 'register' as const }
      : view === 'register'
        ? { text: 'have_account', link: 'sign_in', to: 'login' as const }
        : { text: 'remember_password', link: 'back_to_login', to: 'login' as const };

  return (
    <div className="signin" data-view={view}>
      <TitleBar panelOpen={false} onClosePanel={() => {}} />
      <div className="drag-strip drag-region" />
      <div className="auth-layout">
        <div className="auth-left">
          <div className="signin-card">
            {view === 'login' ? (
              <LoginForm key="login" onLoginSuccess={onLoginSuccess} onForgot={() => setView('reset')} />
            ) : view === 'register' ? (
              <RegisterForm key="register" onLoginSuccess={onLoginSuccess} onBackToLogin={() => setView('login')} />
            ) : (
              <ResetForm key="reset" onBackToLogin={() => setView('login')} />
            )}
            <div className="signin-links">
              <span>
                {t(footer.text)}{' '}
                <button type="button" className="link" data-testid={`goto-${footer.to}`} onClick={() => setView(footer.to)}>
                  {t(footer.link)}
                </button>
              </span>
            </div>
          </div>
        </div>
        <AuthRightPanel variant={variant} />
      </div>
    </div>
  );
}
