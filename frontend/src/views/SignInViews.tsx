import { useState, type FormEvent } from 'react';
import { Lock, Mail } from 'lucide-react';
import { AppIcon } from '../components/AppIcon';
import { Button } from '../components/Button';
import { Input } from '../components/Input';
import { appConfig } from '../app-config';
import { useOssReady } from '../hooks/useOssReady';
import type { User, View } from '../hooks/useAppInit';
import { useLanguage } from '../i18n/LanguageProvider';
import { describeError } from '../lib/api-error';
import { invoke } from '../lib/bridge';
import { useToast } from '../providers/ToastProvider';

// The sign-in forms' place in the start flow; the forms' full behaviour
// (registration, reset, verification codes) comes with the account panels.
export function SignInViews({
  view,
  setView,
  onLoginSuccess,
}: {
  view: Extract<View, 'login' | 'register' | 'reset'>;
  setView(view: View): void;
  onLoginSuccess(user: User): void;
}) {
  const { t } = useLanguage();
  const { toast } = useToast();
  const { apiReady } = useOssReady();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!email || !password) {
      toast({ type: 'warning', title: 'fill_all_fields' });
      return;
    }
    setBusy(true);
    try {
      const user = await invoke<User>('login', { email, password });
      onLoginSuccess(user);
    } catch (err) {
      const view = describeError(err);
      toast({ type: 'error', title: view.title, description: view.description });
    } finally {
      setBusy(false);
    }
  };

  const title = view === 'login' ? 'welcome_back' : view === 'register' ? 'create_account_title' : 'reset_password_title';
  const subtitle = view === 'login' ? 'sign_in_subtitle' : view === 'register' ? 'register_subtitle' : 'reset_password_subtitle';

  return (
    <div className="signin" data-view={view}>
      <div className="drag-strip drag-region" />
      <div className="signin-card">
        <div className="brand">
          <AppIcon size={40} />
          <span>{appConfig.displayName}</span>
        </div>
        <h1 data-testid="signin-title">{t(title)}</h1>
        <p className="muted">{t(subtitle)}</p>
        {!apiReady ? <p className="muted">{t('initializing_config')}</p> : null}
        {view === 'login' ? (
          <form onSubmit={submit} className="signin-form">
            <label>
              <span>{t('email')}</span>
              <Input type="email" value={email} onChange={(e) => setEmail(e.target.value)} startIcon={<Mail size={16} />} placeholder={t('email')} autoComplete="username" />
            </label>
            <label>
              <span>{t('password')}</span>
              <Input type="password" value={password} onChange={(e) => setPassword(e.target.value)} startIcon={<Lock size={16} />} placeholder={t('enter_password')} autoComplete="current-password" />
            </label>
            <Button type="submit" size="lg" loading={busy} disabled={!apiReady} data-testid="sign-in">
              {busy ? t('logging_in') : t('sign_in')}
            </Button>
            <div className="signin-links">
              <button type="button" className="link" onClick={() => setView('reset')}>{t('forgot_password')}</button>
              <span>
                {t('no_account')}{' '}
                <button type="button" className="link" onClick={() => setView('register')}>{t('create_account')}</button>
              </span>
            </div>
          </form>
        ) : (
          <div className="signin-links">
            <button type="button" className="link" onClick={() => setView('login')}>{t('back_to_login')}</button>
          </div>
        )}
      </div>
    </div>
  );
}
