import { QRCodeSVG } from 'qrcode.react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { User } from '../lib/types';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { errorMessage } from '../lib/error-parser';
import { logFailure } from '../lib/frontend-logger';
import { pairingLink, userFromPairing, type PairingInfo } from './pairing';
import { useDpadNavigation } from './useDpadNavigation';

type Phase = 'starting' | 'waiting' | 'success' | 'timeout' | 'error';

export interface PairingTiming {
  pollMs: number;
  successDelayMs: number;
}

// The TV shows a code and its QR link; the phone authorises it over the
// local network, and the TV signs in with what the phone sent.
export function TvPairingScreen({
  onSignedIn,
  onBack,
  timing = { pollMs: 2000, successDelayMs: 1500 },
}: {
  onSignedIn(user: User): void;
  onBack(): void;
  timing?: PairingTiming;
}) {
  const { t } = useLanguage();
  const [phase, setPhase] = useState<Phase>('starting');
  const [info, setInfo] = useState<PairingInfo | null>(null);
  const [left, setLeft] = useState(0);
  const [error, setError] = useState('');
  const [round, setRound] = useState(0);
  const alive = useRef(true);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;

  useDpadNavigation({ onBack });

  useEffect(() => {
    alive.current = true;
    let poll: ReturnType<typeof setInterval> | undefined;
    let tick: ReturnType<typeof setInterval> | undefined;
    let finish: ReturnType<typeof setTimeout> | undefined;
    const stopTimers = () => {
      clearInterval(poll);
      clearInterval(tick);
    };
    setPhase('starting');
    setError('');
    (async () => {
      try {
        const started = await invoke<PairingInfo>('start_pairing_service');
        if (!alive.current) return;
        setInfo(started);
        setLeft(Number(started.validSeconds) || 0);
        setPhase('waiting');
        tick = setInterval(() => {
          setLeft((s) => {
            if (s <= 1) {
              stopTimers();
              setPhase((p) => (p === 'waiting' ? 'timeout' : p));
              return 0;
            }
            return s - 1;
          });
        }, 1000);
        poll = setInterval(async () => {
          try {
            const r = await invoke<PairingInfo>('poll_pairing_result');
            if (!alive.current) return;
            if (r?.paired && r.token && r.email) {
              stopTimers();
              setPhase('success');
              const { token, email } = r;
              finish = setTimeout(async () => {
                let user: User | null = null;
                try {
                  const s = await invoke<unknown>('check_session');
                  if (s && typeof s === 'object') user = s as User;
                } catch (e) {
                  // the record from the pairing below
                  logFailure('check_session', e);
                }
                if (alive.current) signedIn.current(user ?? userFromPairing(email, token));
              }, timing.successDelayMs);
            } else if (r && typeof r.validSeconds === 'number') {
              setLeft(r.validSeconds);
              // The screen and its link show the code the session carries
              // now, should the program have drawn another one.
              if (typeof r.code === 'string' && r.code) {
                setInfo((prev) => (prev && prev.code !== r.code ? { ...prev, ...r } : prev));
              }
            }
          } catch (e) {
            if (errorMessage(e).includes('过期')) {
              stopTimers();
              setPhase('timeout');
            }
          }
        }, timing.pollMs);
      } catch (e) {
        if (!alive.current) return;
        setError(errorMessage(e));
        setPhase('error');
      }
    })();
    return () => {
      alive.current = false;
      stopTimers();
      clearTimeout(finish);
      void invoke('stop_pairing_service').catch((e) => logFailure('stop_pairing_service', e));
    };
  }, [round, timing.pollMs, timing.successDelayMs]);

  const restart = useCallback(() => {
    void invoke('stop_pairing_service')
      .catch((e) => logFailure('stop_pairing_service before a new code', e))
      .finally(() => setRound((r) => r + 1));
  }, []);

  return (
    <div className="tv-pairing" data-testid="tv-pairing" data-phase={phase}>
      <h1>{t('wifi_pairing')}</h1>
      {phase === 'starting' ? <p className="muted">{t('initializing_pairing')}</p> : null}
      {phase === 'waiting' && info ? (
        <div className="tv-pairing-body">
          <div className="tv-qr" data-testid="tv-qr" data-link={pairingLink(info)}>
            <QRCodeSVG value={pairingLink(info)} size={140} level="M" bgColor="#ffffff" fgColor="#000000" marginSize={2} />
          </div>
          <div className="tv-pairing-text">
            <p className="muted">{t('scan_with_phone')}</p>
            <div className="muted">{t('pairing_code')}</div>
            <div className="tv-code" data-testid="tv-code">{info.code}</div>
            <div className="muted" data-testid="tv-seconds-left">
              {t('expires_in')} {left}s
            </div>
            <h3>{t('how_to_pair')}</h3>
            <ol className="muted">
              <li>{t('open_app_on_phone')}</li>
              <li>{t('scan_or_enter_code')}</li>
              <li>{t('ensure_same_wifi')}</li>
            </ol>
          </div>
        </div>
      ) : null}
      {phase === 'success' ? (
        <div data-testid="tv-pairing-success">
          <h2>{t('pairing_success')}</h2>
          <p className="muted">{t('pairing_success_desc')}</p>
        </div>
      ) : null}
      {phase === 'timeout' ? (
        <div data-testid="tv-pairing-timeout">
          <h2>{t('pairing_timeout')}</h2>
          <p className="muted">{t('pairing_timeout_desc')}</p>
        </div>
      ) : null}
      {phase === 'error' ? (
        <div data-testid="tv-pairing-error">
          <h2>{t('pairing_error')}</h2>
          <p className="muted">{error}</p>
        </div>
      ) : null}
      <div className="row tv-actions">
        <button className="tv-button" data-tv-focusable onClick={restart} data-testid="tv-pairing-refresh">
          {t(phase === 'error' || phase === 'timeout' ? 'try_again' : 'retry')}
        </button>
        <button className="tv-button" data-tv-focusable onClick={onBack} data-testid="tv-pairing-back">
          {t('back')}
        </button>
      </div>
    </div>
  );
}
