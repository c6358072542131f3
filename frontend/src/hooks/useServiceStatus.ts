import { useMemo } from 'react';
import type { User } from '../lib/types';

export type ServiceState = 'active' | 'banned' | 'expired' | 'traffic_exhausted' | 'expiring_soon' | 'traffic_warning';

export interface ServiceStatus {
  status: ServiceState;
  canConnect: boolean;
  blockedReason: string | null;
  trafficPercent: number;
  daysLeft: number | null;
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

// The status of the signed-in user's account, recomputed when the record changes.
export function useServiceStatus(user: User | null | undefined): ServiceStatus {
  return useMemo(() => serviceStatus(user), [user]);
}
