import { Copy, Link2, Plus, RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button } from '../components/Button';
import { SkeletonRows } from '../components/Skeleton';
import { useLanguage } from '../i18n/LanguageProvider';
import { format } from '../i18n/translate';
import { describeError } from '../lib/api-error';
import { invoke, listen } from '../lib/bridge';
import { copyText } from '../lib/clipboard';
import { yuan } from '../lib/formatters';
import { useOssConfig } from '../providers/OssConfigProvider';
import { useToast } from '../providers/ToastProvider';

export interface InviteData {
  // status 0: unused, still available; 1: used (the panel lists only unused ones)
  codes: { code: string; status: number; pv?: number | null }[];
  stat: {
    commission_rate?: number;
    registered_users?: number;
    valid_commission?: number;
    available_commission?: number;
    pending_commission?: number;
  };
}

// The invite link: the origin of the site's appUrl (the page's own origin
// when that is missing or no address), then the registration route.
export function inviteLink(appUrl: unknown, code: string, pageOrigin: string): string {
  let origin = pageOrigin;
  if (typeof appUrl === 'string' && appUrl !== '') {
    try {
      const u = new URL(appUrl);
      if (u.protocol === 'http:' || u.protocol === 'https:') origin = u.origin;
    } catch {
      // not an address: the page's origin
    }
  }
  return `${origin}/#/register?code=${encodeURIComponent(code)}`;
}

export function InvitePanel() {
  const { t } = useLanguage();
  const { toast } = useToast();
  const { config } = useOssConfig();
  const [data, setData] = useState<InviteData | null>(null);
  const [failed, setFailed] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // byUser: a refresh the user asked for, whose failure is shown even while
  // the data loaded before stays on the screen
  const load = useCallback(
    async (byUser = false) => {
      try {
        setData(await invoke<InviteData>('get_invite_info'));
        setFailed(false);
      } catch (e) {
        setFailed(true);
        if (byUser) toast({ type: 'error', title: 'invite_load_failed', description: describeError(e).description });
      }
    },
    [toast],
  );

  useEffect(() => {
    void load();
    const off = listen('cache_updated', (payload) => {
      const p = payload as { key?: string; data?: unknown } | null;
      if (p?.key === 'invite_info' && p.data && typeof p.data === 'object') setData(p.data as InviteData);
    });
    return () => {
      off();
      clearTimeout(copiedTimer.current);
    };
  }, [load]);

  const generate = async () => {
    setGenerating(true);
    try {
      await invoke('generate_invite_code');
      toast({ type: 'success', title: 'invite_code_generated' });
      await load(true);
    } catch (e) {
      toast({ type: 'error', title: 'generate_failed', description: describeError(e).description });
    } finally {
      setGenerating(false);
    }
  };

  const copy = async (id: string, text: string) => {
    if (!(await copyText(text))) {
      toast({ type: 'error', title: 'copy_failed' });
      return;
    }
    setCopied(id);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(null), 2000);
  };

  if (failed && !data) return <p className="empty" data-testid="invite-failed">{t('invite_load_failed')}</p>;
  if (!data) return <SkeletonRows rows={3} />;
  const stat = data.stat ?? {};
  const codes = Array.isArray(data.codes) ? data.codes : [];
  return (
    <div className="panel-body" data-testid="invite">
      <div className="card">
        <div className="panel-toolbar">
          <h3 data-testid="invite-headline">{format(t('invite_earn_commission'), { rate: stat.commission_rate ?? 0 })}</h3>
          <Button variant="ghost" size="sm" aria-label={t('refresh_subscription')} onClick={() => void load(true)} data-testid="invite-refresh">
            <RefreshCw size={14} />
          </Button>
        </div>
        <p className="muted">{t('invite_commission_desc')}</p>
        <div className="stat-grid">
          <div className="stat">
            <span className="muted small">{t('registered_users')}</span>
            <span className="stat-value" data-testid="invite-registered">{stat.registered_users ?? 0}</span>
          </div>
          <div className="stat">
            <span className="muted small">{t('total_commission')}</span>
            <span className="stat-value">{yuan(stat.valid_commission)}</span>
          </div>
          <div className="stat">
            <span className="muted small">{t('available_commission')}</span>
            <span className="stat-value">{yuan(stat.available_commission)}</span>
          </div>
        </div>
        {Number(stat.pending_commission ?? 0) > 0 ? (
          <p className="muted small" data-testid="pending-commission">
            {t('pending_commission')} {yuan(stat.pending_commission)} · {t('pending_commission_note')}
          </p>
        ) : null}
      </div>
      <div className="panel-toolbar">
        <h3>{t('my_invite_codes')}</h3>
        <Button size="sm" loading={generating} onClick={() => void generate()} data-testid="generate-code">
          <Plus size={14} /> {t('generate_code')}
        </Button>
      </div>
      {codes.length === 0 ? (
        <p className="empty">{t('no_invite_codes')}</p>
      ) : (
        codes.map((c) => (
          <div key={c.code} className="card code-row" data-testid={`invite-code-${c.code}`}>
            <div>
              <div className="code-text">{c.code}</div>
              <div className="muted small">
                <span data-testid="invite-code-status">{t(c.status === 0 ? 'available' : 'used')}</span> · {t('visits')} {c.pv ?? 0}
              </div>
            </div>
            <div className="row">
              <Button size="sm" variant="outline" onClick={() => void copy(`code:${c.code}`, c.code)} data-testid="copy-code">
                <Copy size={12} /> {copied === `code:${c.code}` ? t('copied') : t('copy_code')}
              </Button>
              <Button
                size="sm"
                variant="outline"
                onClick={() => void copy(`link:${c.code}`, inviteLink(config?.appUrl, c.code, window.location.origin))}
                data-testid="copy-link"
              >
                <Link2 size={12} /> {copied === `link:${c.code}` ? t('copied') : t('copy_link')}
              </Button>
            </div>
          </div>
        ))
      )}
    </div>
  );
}
