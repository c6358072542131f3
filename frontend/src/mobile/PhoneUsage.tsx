import { useLanguage } from '../i18n/LanguageProvider';
import { planNameText, type PlanName } from '../hooks/usePlanName';
import { formatBytes, localDate } from '../lib/formatters';
import type { User } from '../lib/types';

// The account's traffic: used and total bytes, and the used share in percent
// (0 without a quota, at most 100).
export interface UsageFigures {
  used: number;
  total: number;
  percent: number;
}

export function usageFigures(user: User | null): UsageFigures {
  const used = Number(user?.upload_traffic ?? 0) + Number(user?.download_traffic ?? 0);
  const total = Number(user?.transfer_enable ?? 0);
  const percent = total > 0 ? Math.min(100, (used / total) * 100) : 0;
  return { used, total, percent };
}

// Whole days left, rounded up; "∞" without expiry.
export function daysLeft(expiredAt: number | null | undefined, now = Date.now()): string {
  if (!expiredAt) return '∞';
  return String(Math.max(0, Math.ceil((expiredAt * 1000 - now) / 86_400_000)));
}

export function usageColour(percent: number): string {
  return percent > 90 ? 'destructive' : percent > 70 ? 'warning' : 'primary';
}

// The home tab's card: plan, traffic, days left and this connection's usage;
// a tap opens the connection details. The plan's name comes from the
// dashboard, which keeps it while the tabs change.
export function UsageCard({ user, plan, session, onOpen }: { user: User | null; plan: PlanName; session: number; onOpen(): void }) {
  const { t } = useLanguage();
  const { used, total, percent } = usageFigures(user);
  return (
    <button className="card usage-card" onClick={onOpen} data-testid="usage-card">
      <div className="order-head">
        <strong>{t('traffic_usage')}</strong>
        <span className="muted" data-testid="phone-plan">{planNameText(plan, t('free_plan'))}</span>
      </div>
      <div className="muted small">
        {t('used')} {formatBytes(used)} / {t('total')} {formatBytes(total)}
      </div>
      <div className="bar bar-down">
        <span style={{ width: `${percent}%` }} />
      </div>
      <div className="row small">
        <span className="grow">{t('remaining_traffic')} {formatBytes(Math.max(0, total - used))}</span>
        <span>{t('remaining_days')} {daysLeft(user?.expired_at as number | null | undefined)}</span>
      </div>
      <div className="muted small">{t('session_usage')} {formatBytes(session)}</div>
    </button>
  );
}

// The settings tab's account card: who is signed in, the traffic in the
// quota's colour, the expiry and the reset day.
export function AccountCard({ user }: { user: User | null }) {
  const { t } = useLanguage();
  const { used, total, percent } = usageFigures(user);
  return (
    <div className="card">
      <strong>{user?.email ?? t('guest')}</strong>
      <div className="muted small">
        {t('traffic_used')} {formatBytes(used)} / {formatBytes(total)}
      </div>
      <div className={`bar bar-${usageColour(percent)}`}>
        <span style={{ width: `${percent}%` }} />
      </div>
      <div className="muted small">
        {t('expires')} {localDate(user?.expired_at as number | undefined)} · {t('reset_day')} {String(user?.reset_day ?? '-')}
      </div>
    </div>
  );
}
