import { useState, type FormEvent } from 'react';
import type { User } from '../lib/types';
import { useOssReady } from '../hooks/useOssReady';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { errorMessage } from '../lib/error-parser';
import { useToast } from '../providers/ToastProvider';
import { AppIcon } from '../components/AppIcon';
import { useDpadNavigation } from './useDpadNavigation';

export function TvSignIn({ onLoginSuccess, onPair }: { onLoginSuccess(user: User): void; onPair(): void }) {
  const { t } = useLanguage();
  const { toast } = useToast();
  const { apiReady } = useOssReady();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  useDpadNavigation({});

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!email || !password) {
      toast({ type: 'warning', title: 'fill_all_fields' });
      return;
    }
    if (!apiReady) {
      toast({ type: 'warning', title: 'initializing_config' });
      return;
    }
    setBusy(true);
    try {
      onLoginSuccess(await invoke<User>('login', { email, password }));
    } catch (err) {
      toast({ type: 'error', title: 'login_failed', description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="tv-signin" data-view="tv-login">
      <AppIcon size={72} />
      <h1>{t('login_to_continue')}</h1>
      <form onSubmit={submit} className="tv-form">
        <input className="tv-input" data-tv-focusable data-testid="tv-email" type="email" value={email} placeholder={t('email')} onChange={(e) => setEmail(e.target.value)} />
        <input className="tv-input" data-tv-focusable data-testid="tv-password" type="password" value={password} placeholder={t('password')} onChange={(e) => setPassword(e.target.value)} />
        <button className="tv-button primary" data-tv-focusable type="submit" disabled={busy} data-testid="tv-sign-in">
          {busy ? t('logging_in') : t('sign_in')}
        </button>
      </form>
      <div className="muted">{t('or')}</div>
      <button className="tv-button" data-tv-focusable onClick={onPair} data-testid="pair-with-phone">
        {t('pair_with_phone')}
      </button>
    </div>
  );
}
