import { useProxyMode } from '../hooks/useProxyMode';
import { useLanguage } from '../i18n/LanguageProvider';
import { errorMessage } from '../lib/error-parser';
import { cn } from '../lib/utils';
import { useToast } from '../providers/ToastProvider';

// The three proxy modes as the phone shows them in its node list and its
// advanced settings: disabled while a switch runs, the current mode's
// description below.
export function ProxyModeButtons() {
  const { t } = useLanguage();
  const { toast } = useToast();
  const proxy = useProxyMode();
  const current = proxy.modes.find((m) => m.value === proxy.mode);
  return (
    <div className="phone-modes" data-testid="phone-modes" data-mode={proxy.mode}>
      <div className="mode-buttons">
        {proxy.modes.map((m) => (
          <button
            key={m.value}
            className={cn('chip', proxy.mode === m.value && 'active')}
            disabled={proxy.switching || proxy.loading}
            onClick={() => proxy.setMode(m.value).catch((e) => toast({ type: 'error', title: 'toggle_failed', description: errorMessage(e) }))}
            data-testid={`phone-mode-${m.value}`}
          >
            {t(m.label)}
          </button>
        ))}
      </div>
      {current ? <div className="muted small">{t(current.description)}</div> : null}
    </div>
  );
}
