import { RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Button } from '../components/Button';
import { SkeletonRows } from '../components/Skeleton';
import { useLanguage } from '../i18n/LanguageProvider';
import { describeError } from '../lib/api-error';
import { invoke, listen } from '../lib/bridge';
import { formatBytes } from '../lib/formatters';
import { useToast } from '../providers/ToastProvider';

export interface TrafficRecord {
  record_at: number;
  u: number;
  d: number;
}

export interface TrafficDay {
  key: string;
  label: string;
  up: number;
  down: number;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Records summed per UTC calendar day, newest first, each labelled with the
// local month and day of its first record.
export function trafficDays(records: TrafficRecord[]): TrafficDay[] {
  const days = new Map<string, TrafficDay>();
  for (const r of records) {
    const at = new Date(n(r.record_at) * 1000);
    const key = at.toISOString().slice(0, 10);
    let day = days.get(key);
    if (!day) {
      day = { key, label: `${at.getMonth() + 1}/${at.getDate()}`, up: 0, down: 0 };
      days.set(key, day);
    }
    day.up += n(r.u);
    day.down += n(r.d);
  }
  return [...days.values()].sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
}

export function TrafficLogPanel() {
  const { t } = useLanguage();
  const { toast } = useToast();
  const [records, setRecords] = useState<TrafficRecord[] | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await invoke<TrafficRecord[]>('get_traffic_log');
      setRecords(Array.isArray(list) ? list : []);
    } catch (e) {
      setRecords((r) => r ?? []);
      const v = describeError(e);
      toast({ type: 'error', title: v.title, description: v.description });
    }
  }, [toast]);

  useEffect(() => {
    void load();
    return listen('cache_updated', (payload) => {
      const p = payload as { key?: string; data?: unknown } | null;
      if (p?.key === 'traffic_log' && Array.isArray(p.data)) setRecords(p.data as TrafficRecord[]);
    });
  }, [load]);

  const days = useMemo(() => trafficDays(records ?? []), [records]);
  if (records === null) return <SkeletonRows rows={4} />;
  const up = days.reduce((s, d) => s + d.up, 0);
  const down = days.reduce((s, d) => s + d.down, 0);
  const largest = Math.max(1, ...days.map((d) => d.up + d.down));
  return (
    <div className="panel-body" data-testid="traffic-log">
      <div className="card stat-grid">
        <div className="stat">
          <span className="muted small">{t('total_upload')}</span>
          <span className="stat-value" data-testid="total-upload">{formatBytes(up)}</span>
        </div>
        <div className="stat">
          <span className="muted small">{t('total_download')}</span>
          <span className="stat-value" data-testid="total-download">{formatBytes(down)}</span>
        </div>
        <div className="stat">
          <span className="muted small">{t('total_traffic')}</span>
          <span className="stat-value" data-testid="total-traffic">{formatBytes(up + down)}</span>
        </div>
      </div>
      <div className="panel-toolbar">
        <span />
        <Button variant="ghost" size="sm" aria-label={t('refresh_subscription')} onClick={() => void load()}>
          <RefreshCw size={14} />
        </Button>
      </div>
      {days.length === 0 ? (
        <p className="empty">{t('no_traffic_log')}</p>
      ) : (
        days.map((d) => (
          <div key={d.key} className="card traffic-day" data-testid={`traffic-day-${d.key}`}>
            <div className="order-head">
              <strong>{d.label}</strong>
              <span>{formatBytes(d.up + d.down)}</span>
            </div>
            <div className="muted small">
              {t('upload')} {formatBytes(d.up)}
            </div>
            <div className="bar bar-up">
              <span style={{ width: `${(d.up / largest) * 100}%` }} />
            </div>
            <div className="muted small">
              {t('download')} {formatBytes(d.down)}
            </div>
            <div className="bar bar-down">
              <span style={{ width: `${(d.down / largest) * 100}%` }} />
            </div>
          </div>
        ))
      )}
    </div>
  );
}
