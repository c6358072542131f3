import * as Dialog from '@radix-ui/react-dialog';
import { CheckCircle2, Tv, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { Button } from '../components/Button';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { applyPaste, CODE_LENGTH } from './pairing-code';

type Phase = 'scanning' | 'none' | 'scan_failed' | 'code' | 'authorizing' | 'success' | 'failed';

interface Tv {
  ip: string;
  port: number;
}

// Authorises a TV with this phone's session: the TV is found on the local
// network, the user types the code it shows, the phone sends its token.
export function TvPairingDialog({
  open,
  onClose,
  post = defaultPost,
}: {
  open: boolean;
  onClose(): void;
  post?: (url: string, body: unknown) => Promise<{ success?: boolean; message?: string }>;
}) {
  const { t } = useLanguage();
  const [phase, setPhase] = useState<Phase>('scanning');
  const [progress, setProgress] = useState(0);
  const [tv, setTv] = useState<Tv | null>(null);
  const [digits, setDigits] = useState<string[]>(Array(CODE_LENGTH).fill(''));
  const [message, setMessage] = useState('');
  const [round, setRound] = useState(0);
  const fields = useRef<(HTMLInputElement | null)[]>([]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setPhase('scanning');
    setProgress(0);
    setTv(null);
    setDigits(Array(CODE_LENGTH).fill(''));
    const ticker = setInterval(() => setProgress((p) => Math.min(90, p + 10)), 200);
    invoke<Tv | null>('scan_for_tv', { timeoutMs: 200 }).then(
      (found) => {
        if (!live) return;
        clearInterval(ticker);
        if (found && found.ip) {
          setProgress(100);
          setTv(found);
          setPhase('code');
        } else setPhase('none');
      },
      () => {
        if (!live) return;
        clearInterval(ticker);
        setPhase('scan_failed');
      },
    );
    return () => {
      live = false; // closing abandons the scan
      clearInterval(ticker);
    };
  }, [open, round]);

  const setDigit = (i: number, value: string) => {
    const d = value.replace(/\D/g, '').slice(-1);
    setDigits((cur) => cur.map((x, j) => (j === i ? d : x)));
    if (d && i < CODE_LENGTH - 1) fields.current[i + 1]?.focus();
  };
  const onKey = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Backspace' && digits[i] === '' && i > 0) fields.current[i - 1]?.focus();
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const { digits: next, focus } = applyPaste(digits, e.clipboardData.getData('text'));
    setDigits(next);
    fields.current[focus]?.focus();
  };

  const authorize = useCallback(async () => {
    if (!tv) return;
    setPhase('authorizing');
    let session: Record<string, unknown> | null = null;
    try {
      const s = await invoke<unknown>('check_session');
      if (s && typeof s === 'object') session = s as Record<string, unknown>;
    } catch (e) {
      // not signed in
      logFailure('check_session', e);
    }
    if (!session) {
      setMessage(t('not_logged_in'));
      setPhase('failed');
      return;
    }
    const token = String(session.subscribe_token ?? session.uuid ?? '');
    const email = String(session.email ?? '');
    try {
      const answer = await post(`http://${tv.ip}:${tv.port}/pairing/authorize`, { code: digits.join(''), token, email });
      if (answer?.success) {
        setPhase('success');
        setTimeout(onClose, 2000);
      } else {
        setMessage(answer?.message || t('pairing_failed'));
        setPhase('failed');
      }
    } catch {
      setMessage(t('network_error_check_wifi'));
      setPhase('failed');
    }
  }, [tv, digits, post, onClose, t]);

  const complete = digits.every((d) => d !== '');
  return (
    <Dialog.Root open={open} onOpenChange={(v) => !v && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="pair-dialog" data-phase={phase} aria-describedby={undefined}>
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">
              <Tv size={16} /> {t('pair_tv')}
            </Dialog.Title>
            <Dialog.Close className="icon-button" aria-label={t('close')}>
              <X size={16} />
            </Dialog.Close>
          </div>
          {phase === 'scanning' ? (
            <p data-testid="pair-scanning">
              {t('scanning_tv')} {progress}%
            </p>
          ) : null}
          {phase === 'none' ? (
            <div>
              <p>{t('no_tv_found')}</p>
              <p className="muted small">{t('no_tv_found_hint')}</p>
            </div>
          ) : null}
          {phase === 'scan_failed' ? <p>{t('scan_failed')}</p> : null}
          {phase === 'code' || phase === 'authorizing' ? (
            <div className="signin-form">
              <p>
                {t('tv_found')} <span className="code-text">{tv?.ip}</span>
              </p>
              <div className="muted small">{t('pairing_code')}</div>
              <div className="row code-fields">
                {digits.map((d, i) => (
                  <input
                    key={i}
                    ref={(el) => (fields.current[i] = el)}
                    className="input code-digit"
                    inputMode="numeric"
                    maxLength={1}
                    value={d}
                    data-testid={`pair-digit-${i}`}
                    onChange={(e) => setDigit(i, e.target.value)}
                    onKeyDown={(e) => onKey(i, e)}
                    onPaste={onPaste}
                  />
                ))}
              </div>
              <p className="muted small">{t('ensure_same_wifi')}</p>
              <Button disabled={!complete} loading={phase === 'authorizing'} onClick={() => void authorize()} data-testid="pair-authorize">
                {phase === 'authorizing' ? t('authorizing') : t('authorize')}
              </Button>
            </div>
          ) : null}
          {phase === 'success' ? (
            <div className="center" data-testid="pair-success">
              <CheckCircle2 size={40} className="ok" />
              <p>{t('pairing_success')}</p>
              <p className="muted small">{t('tv_login_complete')}</p>
            </div>
          ) : null}
          {phase === 'failed' ? <p data-testid="pair-failed">{message}</p> : null}
          {phase === 'none' || phase === 'scan_failed' || phase === 'failed' ? (
            <Button variant="outline" onClick={() => setRound((r) => r + 1)} data-testid="pair-rescan">
              {t('rescan')}
            </Button>
          ) : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

async function defaultPost(url: string, body: unknown) {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return (await res.json()) as { success?: boolean; message?: string };
}
