import { useCallback, useState } from 'react';
import type { ServiceStatus } from './useServiceStatus';

export type AlertType = 'banned' | 'expired' | 'traffic_exhausted' | 'expiring_soon' | 'traffic_90';

export interface ServiceAlert {
  type: AlertType;
  message: string;
  critical: boolean;
  action: string | null;
  colour: 'red' | 'yellow' | 'orange';
}

// The one alert of a status, with its text already looked up.
export function serviceAlert(s: ServiceStatus, t: (key: string) => string): ServiceAlert | null {
  switch (s.status) {
    case 'banned':
      return { type: 'banned', message: t('alert_banned'), critical: true, action: null, colour: 'red' };
    case 'expired':
      return { type: 'expired', message: t('alert_expired'), critical: true, action: 'alert_go_renew', colour: 'red' };
    case 'traffic_exhausted':
      return { type: 'traffic_exhausted', message: t('alert_traffic_exhausted'), critical: true, action: 'alert_go_recharge', colour: 'red' };
    case 'expiring_soon':
      return { type: 'expiring_soon', message: `${t('alert_expiring_soon')} ${s.daysLeft} ${t('days_left')}`, critical: false, action: 'alert_go_renew', colour: 'orange' };
    case 'traffic_warning':
      return { type: 'traffic_90', message: `${t('alert_traffic_90')} ${Math.round(s.trafficPercent)}%`, critical: false, action: 'alert_go_recharge', colour: 'yellow' };
    default:
      return null;
  }
}

// A closed alert type stays closed while the page lives.
const dismissed = new Set<AlertType>();

// The alert to show for a status (none once the user closed one of its type),
// and the closing of it.
export function useServiceAlerts(status: ServiceStatus, t: (key: string) => string): { alert: ServiceAlert | null; dismiss(): void } {
  const [, rerender] = useState(0);
  const shown = serviceAlert(status, t);
  const alert = shown && !dismissed.has(shown.type) ? shown : null;
  const type = alert?.type;
  const dismiss = useCallback(() => {
    if (!type) return;
    dismissed.add(type);
    rerender((n) => n + 1);
  }, [type]);
  return { alert, dismiss };
}
