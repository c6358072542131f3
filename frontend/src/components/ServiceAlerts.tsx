import { AlertCircle, X } from 'lucide-react';
import { useServiceAlerts } from '../hooks/useServiceAlerts';
import type { ServiceStatus } from '../hooks/useServiceStatus';
import { useLanguage } from '../i18n/LanguageProvider';

export function ServiceAlerts({ status, onAction }: { status: ServiceStatus; onAction(): void }) {
  const { t } = useLanguage();
  const { alert, dismiss } = useServiceAlerts(status, t);
  if (!alert) return <div className="account-alerts" data-testid="account-alerts" />;
  return (
    <div className="account-alerts" data-testid="account-alerts">
      <div className={`service-alert alert-${alert.colour}`} data-alert={alert.type} role="alert">
        <AlertCircle size={16} />
        <span className="alert-text">{alert.message}</span>
        {alert.action ? (
          <button className="alert-action" onClick={onAction}>
            {t(alert.action)}
          </button>
        ) : null}
        {!alert.critical ? (
          <button
            className="icon-button"
            aria-label={t('close')}
            onClick={dismiss}
          >
            <X size={14} />
          </button>
        ) : null}
      </div>
    </div>
  );
}
