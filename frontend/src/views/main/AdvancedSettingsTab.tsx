import { useEffect, useState } from 'react';
import { useProxyMode } from '../../hooks/useProxyMode';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invoke, listen } from '../../lib/bridge';
import { logFailure } from '../../lib/frontend-logger';
import { useFailureToast } from '../../hooks/useFailureToast';
import { cn } from '../../lib/utils';

export function Switch({ checked, disabled, onChange, testId, label }: { checked: boolean; disabled?: boolean; onChange(): void; testId?: string; label?: string }) {
  return (
    <button role="switch" aria-checked={checked} aria-label={label} className={cn('switch', checked && 'on')} disabled={disabled} onClick={onChange} data-testid={testId}>
      <span className="switch-thumb" />
    </button>
  );
}

export function AdvancedSettingsTab() {
  const { t } = useLanguage();
  const reportFailure = useFailureToast();
  const [tun, setTun] = useState(false);
  const [tunBusy, setTunBusy] = useState(true);
  const proxy = useProxyMode();

  useEffect(() => {
    let alive = true;
    const stop = listen('tun-status-changed', (p) => {
      const enabled = (p as { enabled?: unknown })?.enabled;
      if (typeof enabled === 'boolean') setTun(enabled);
      setTunBusy(false);
    });
    invoke<boolean>('get_tun_status').then(
      (v) => alive && setTun(!!v),
      (e) => logFailure('get_tun_status', e),
    ).finally(() => alive && setTunBusy(false));
    return () => {
      alive = false;
      stop();
    };
  }, []);

  const toggleTun = async () => {
    setTunBusy(true);
    try {
      await invoke('toggle_tun_mode', { enable: !tun });
      // the switch waits for the back end's event
    } catch (e) {
      setTunBusy(false);
      reportFailure(e, 'toggle_failed');
    }
  };

  const current = proxy.modes.find((m) => m.value === proxy.mode);
  return (
    <div className="advanced-tab" data-testid="advanced-tab">
      <div className="setting-card">
        <div className="setting-text">
          <div className="setting-title">{t('tun_mode')}</div>
          <div className="muted small">{t('tun_mode_desc')}</div>
        </div>
        <Switch checked={tun} disabled={tunBusy} onChange={() => void toggleTun()} testId="tun-switch" label={t('tun_mode')} />
      </div>
      <div className="setting-card column">
        <div className="setting-title">{t('proxy_mode')}</div>
        <div className="mode-buttons">
          {proxy.modes.map((m) => (
            <button
              key={m.value}
              className={cn('chip', proxy.mode === m.value && 'active')}
              disabled={proxy.switching || proxy.loading}
              onClick={() =>
                proxy.setMode(m.value).catch((e) => reportFailure(e, 'toggle_failed'))
              }
              data-testid={`mode-${m.value}`}
            >
              {t(m.label)}
            </button>
          ))}
        </div>
        {current ? <div className="muted small">{t(current.description)}</div> : null}
      </div>
    </div>
  );
}
