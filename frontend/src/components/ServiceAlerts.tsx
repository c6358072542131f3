import { AlertCircle, X } from 'lucide-react';
import { useState } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { serviceAlert, type AlertType, type ServiceStatus } from '../lib/service-status';

// A closed alert type stays closed while the page lives.
const dismissed = new Set<AlertType>();

export function ServiceAlerts({ status, onAction }: { status: ServiceStatus; onAction(): void }) {
  const { t } = useLanguage();
  const [, rerender] = useState(0);
  const alert = serviceAlert(status, t);
  if (!alert || dismissed.has(alert.type)) return <div className="account-alerts" data-testid="account-alerts" />;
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
            onClick={() => {
              dismissed.add(alert.type);
              rerender((n) => n + 1);
            }}
          >
            <X size={14} />
          </button>
        ) : null}
      </div>
    </div>
  );
}
