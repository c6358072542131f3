import { Lock } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { Button } from '../../components/Button';
import { Input } from '../../components/Input';
import type { User } from '../../lib/types';
import { useOssReady } from '../../hooks/useOssReady';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invoke } from '../../lib/bridge';
import { parseError } from '../../lib/error-parser';
import { useOssConfig } from '../../providers/OssConfigProvider';
import { useToast } from '../../providers/ToastProvider';
import { EmailField } from './EmailField';

// Two steps: the e-mail, then the password under the e-mail's avatar.
export function LoginForm({ onLoginSuccess, onForgot }: { onLoginSuccess(user: User): void; onForgot(): void }) {
  const { t } = useLanguage();
  const { toast } = useToast();
  const { config } = useOssConfig();
  const { apiReady } = useOssReady();
  const [step, setStep] = useState<1 | 2>(1);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);

  const next = (e: FormEvent) => {
    e.preventDefault();
    if (!email || !apiReady) return;
    setStep(2);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!apiReady) {
      toast({ type: 'warning', title: 'initializing_config' });
      return;
    }
    if (!email || !password) {
      toast({ type: 'warning', title: 'fill_all_fields' });
      return;
    }
    setBusy(true);
    try {
      const user = await invoke<User>('login', { email, password });
      onLoginSuccess(user);
    } catch (err) {
      toast({ type: 'error', title: 'login_failed', description: parseError(err).message || 'login_failed' });
    } finally {
      setBusy(false);
    }
  };

  const subtitle = config?.appDescription ? String(config.appDescription) : t('sign_in_subtitle');

  return (
    <div className="auth-form" data-form="login" data-step={step}>
      <h1 data-testid="signin-title">{t('welcome_back')}</h1>
      <p className="muted">{subtitle}</p>
      {!apiReady ? <p className="muted" data-testid="initializing">{t('initializing_config')}</p> : null}
      {step === 1 ? (
        <form onSubmit={next} className="signin-form">
          <label>
            <span>{t('email')}</span>
            <EmailField config={config} value={email} onChange={setEmail} autoFocus />
          </label>
          <Button type="submit" size="lg" disabled={!email || !apiReady} data-testid="login-next">
            {t('next')}
          </Button>
        </form>
      ) : (
        <form onSubmit={submit} className="signin-form">
          <div className="email-chip">
            <span className="avatar" aria-hidden>{email.charAt(0).toUpperCase()}</span>
            <span className="email-chip-text" data-testid="login-email">{email}</span>
            <button
              type="button"
              className="link"
              data-testid="login-change"
              onClick={() => {
                setPassword('');
                setStep(1);
              }}
            >
              {t('change')}
            </button>
          </div>
          <label>
            <span>{t('password')}</span>
            <Input
              type="password"
              data-testid="password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              startIcon={<Lock size={16} />}
              placeholder={t('enter_password')}
              autoComplete="current-password"
              autoFocus
            />
          </label>
          <button type="button" className="link align-end" data-testid="forgot-password" onClick={onForgot}>
            {t('forgot_password')}
          </button>
          <div className="row">
            <Button type="button" variant="outline" onClick={() => setStep(1)} data-testid="login-back">
              {t('back')}
            </Button>
            <Button type="submit" className="grow" loading={busy} disabled={!apiReady} data-testid="sign-in">
              {busy ? t('logging_in') : t('sign_in')}
            </Button>
          </div>
        </form>
      )}
    </div>
  );
}
