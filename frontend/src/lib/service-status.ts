import type { User } from '../hooks/useAppInit';

export type ServiceState = 'active' | 'banned' | 'expired' | 'traffic_exhausted' | 'expiring_soon' | 'traffic_warning';

export interface ServiceStatus {
  status: ServiceState;
  canConnect: boolean;
  blockedReason: string | null;
  trafficPercent: number;
  daysLeft: number | null;
}

export type AlertType = 'banned' | 'expired' | 'traffic_exhausted' | 'expiring_soon' | 'traffic_90';

export interface ServiceAlert {
  type: AlertType;
  message: string;
  critical: boolean;
  action: string | null;
  colour: 'red' | 'yellow' | 'orange';
}

const expiringDays = 3;
const trafficWarningPercent = 90;

export function serviceStatus(user: User | null | undefined, nowMs: number = Date.now()): ServiceStatus {
  if (!user) return { status: 'active', canConnect: true, blockedReason: null, trafficPercent: 0, daysLeft: null };
  const total = Number(user.transfer_enable);
  const used = Number(user.upload_traffic ?? 0) + Number(user.download_traffic ?? 0);
  const trafficPercent = total > 0 ? (used / total) * 100 : 0;
  let daysLeft: number | null = null;
  let expired = false;
  if (user.expired_at !== null && user.expired_at !== undefined) {
    const left = Number(user.expired_at) - nowMs / 1000;
    if (left < 0) {
      expired = true;
      daysLeft = -1;
    } else daysLeft = Math.floor(left / 86400);
  }
  const base = { trafficPercent, daysLeft };
  if (user.banned) return { ...base, status: 'banned', canConnect: false, blockedReason: 'status_banned' };
  if (expired) return { ...base, status: 'expired', canConnect: false, blockedReason: 'status_expired', daysLeft: -1 };
  if (trafficPercent >= 100) return { ...base, status: 'traffic_exhausted', canConnect: false, blockedReason: 'status_traffic_exhausted' };
  if (daysLeft !== null && daysLeft >= 0 && daysLeft <= expiringDays) return { ...base, status: 'expiring_soon', canConnect: true, blockedReason: null };
  if (trafficPercent >= trafficWarningPercent) return { ...base, status: 'traffic_warning', canConnect: true, blockedReason: null };
  return { ...base, status: 'active', canConnect: true, blockedReason: null };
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
