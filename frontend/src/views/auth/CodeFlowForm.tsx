import { KeyRound, Lock, Ticket } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { Button } from '../../components/Button';
import { Input } from '../../components/Input';
import type { User } from '../../lib/types';
import { useOssReady } from '../../hooks/useOssReady';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invoke } from '../../lib/bridge';
import { fireConfetti, originOf } from '../../lib/confetti';
import { parseError } from '../../lib/error-parser';
import { useOssConfig } from '../../providers/OssConfigProvider';
import { useToast } from '../../providers/ToastProvider';
import { EmailField } from './EmailField';
import { useCodeSender } from './useCodeSender';

type Step = 1 | 2 | 3;

// Registration and password reset share three steps: the e-mail (with the
// optional invite code when registering), the e-mail code, the password.
function CodeFlowForm({
  mode,
  apiReady,
  onLoginSuccess,
  onBackToLogin,
}: {
  mode: 'register' | 'reset';
  apiReady: boolean;
  onLoginSuccess?(user: User): void;
  onBackToLogin(): void;
}) {
  const { t } = useLanguage();
  const { toast } = useToast();
  const { config } = useOssConfig();
  const [step, setStep] = useState<Step>(1);
  const [email, setEmail] = useState('');
  const [inviteCode, setInviteCode] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const sender = useCodeSender();
  const submitRef = useRef<HTMLButtonElement>(null);

  const back = () => {
    if (step === 1) return;
    // leaving a step clears its field
    if (step === 2) setCode('');
    if (step === 3) setPassword('');
    setStep((s) => (s - 1) as Step);
  };

  const next = (e: FormEvent) => {
    e.preventDefault();
    if (step === 1 && email && apiReady) setStep(2);
    else if (step === 2 && code) setStep(3);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!apiReady) {
      toast({ type: 'warning', title: 'initializing_config' });
      return;
    }
    if (!email || !code || !password) {
      toast({ type: 'warning', title: 'fill_all_fields' });
      return;
    }
    setBusy(true);
    try {
      if (mode === 'register') {
        const user = await invoke<User>('register', {
          email,
          password,
          emailCode: code,
          inviteCode: inviteCode.trim() === '' ? null : inviteCode.trim(),
        });
        fireConfetti({ origin: originOf(submitRef.current) });
        onLoginSuccess?.(user);
      } else {
        await invoke('reset_password', { email, password, emailCode: code });
        setDone(true);
      }
    } catch (err) {
      const fallback = mode === 'register' ? 'register_failed' : 'reset_password_failed';
      toast({ type: 'error', title: fallback, description: parseError(err).message || fallback });
    } finally {
      setBusy(false);
    }
  };

  const title = mode === 'register' ? 'create_account_title' : 'reset_password_title';
  const subtitle = mode === 'register' ? 'register_subtitle' : 'reset_password_subtitle';

  if (done) {
    return (
      <div className="auth-form" data-form={mode} data-step="done">
        <h1 data-testid="signin-title">{t(title)}</h1>
        <p className="success-note" data-testid="reset-success">{t('reset_password_success')}</p>
        <Button size="lg" onClick={onBackToLogin} data-testid="reset-back-to-login">
          {t('back_to_login')}
        </Button>
      </div>
    );
  }

  return (
    <div className="auth-form" data-form={mode} data-step={step}>
      <h1 data-testid="signin-title">{t(title)}</h1>
      <p className="muted">{t(subtitle)}</p>
      {!apiReady ? <p className="muted">{t('initializing_config')}</p> : null}
      <div className="steps" aria-hidden>
        {[1, 2, 3].map((n) => (
          <span key={n} className={`step-dot ${n <= step ? 'on' : ''}`} />
        ))}
      </div>
      {step === 1 ? (
        <form onSubmit={next} className="signin-form">
          <label>
            <span>{t('email')}</span>
            <EmailField config={config} value={email} onChange={setEmail} autoFocus testId={`${mode}-email`} />
          </label>
          {mode === 'register' ? (
            <label>
              <span>{t('invite_code')}</span>
              <Input
                data-testid="register-invite"
                value={inviteCode}
                onChange={(e) => setInviteCode(e.target.value)}
                startIcon={<Ticket size={16} />}
                placeholder={t('invite_code_placeholder')}
              />
            </label>
          ) : null}
          <Button type="submit" size="lg" disabled={!email || !apiReady} data-testid={`${mode}-next`}>
            {t('next')}
          </Button>
        </form>
      ) : step === 2 ? (
        <form onSubmit={next} className="signin-form">
          <label>
            <span>{t('verification_code')}</span>
            <div className="row">
              <Input
                className="grow"
                data-testid={`${mode}-code`}
                value={code}
                maxLength={6}
                onChange={(e) => setCode(e.target.value.slice(0, 6))}
                startIcon={<KeyRound size={16} />}
                placeholder={t('enter_code')}
                autoFocus
              />
              <Button
                type="button"
                variant="outline"
                data-testid={`${mode}-send-code`}
                disabled={sender.left > 0 || !email}
                loading={sender.sending}
                onClick={() => void sender.send(email)}
              >
                {sender.left > 0 ? `${sender.left}s` : t('send_code')}
              </Button>
            </div>
          </label>
          <p className="muted small">{email}</p>
          <div className="row">
            <Button type="button" variant="outline" onClick={back} data-testid={`${mode}-back`}>
              {t('back')}
            </Button>
            <Button type="submit" className="grow" disabled={!code} data-testid={`${mode}-next`}>
              {t('next')}
            </Button>
          </div>
        </form>
      ) : (
        <form onSubmit={submit} className="signin-form">
          <label>
            <span>{t(mode === 'register' ? 'password' : 'new_password')}</span>
            <Input
              type="password"
              data-testid={`${mode}-password`}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              startIcon={<Lock size={16} />}
              placeholder={t(mode === 'register' ? 'create_strong_password' : 'enter_new_password')}
              autoComplete="new-password"
              autoFocus
            />
            <span className="muted small">{t('password_hint')}</span>
          </label>
          <div className="row">
            <Button type="button" variant="outline" onClick={back} data-testid={`${mode}-back`}>
              {t('back')}
            </Button>
            <Button ref={submitRef} type="submit" className="grow" loading={busy} disabled={!password} data-testid={`${mode}-submit`}>
              {t(mode === 'register' ? 'create_account' : 'reset_password')}
            </Button>
          </div>
        </form>
      )}
    </div>
  );
}

export function RegisterForm(props: { onLoginSuccess(user: User): void; onBackToLogin(): void }) {
  const { apiReady } = useOssReady();
  return <CodeFlowForm mode="register" apiReady={apiReady} {...props} />;
}

// The reset form counts the API as ready once the configuration holds the
// chosen address, without starting a load of its own.
export function ResetForm(props: { onBackToLogin(): void }) {
  const { config } = useOssConfig();
  return <CodeFlowForm mode="reset" apiReady={Boolean(config?.bestApi)} {...props} />;
}
