import { useEffect, useState } from 'react';
import { SkeletonRows } from '../components/Skeleton';
import { useLanguage } from '../i18n/LanguageProvider';
import { describeError } from '../lib/api-error';
import { invoke } from '../lib/bridge';
import { localDate } from '../lib/formatters';
import { looksLikeHtml, sanitizeHtml } from '../lib/sanitize';
import { useToast } from '../providers/ToastProvider';

export interface PanelNotice {
  id: number;
  title: string;
  content: string;
  show?: boolean | number | null;
  tags?: string[] | null;
  created_at?: number | null;
}

// The closed notice's preview: mark-up reduced to its text, then the first
// 100 characters.
export function noticePreview(content: string): string {
  if (looksLikeHtml(content)) {
    const doc = new DOMParser().parseFromString(sanitizeHtml(content), 'text/html');
    const text = (doc.body.textContent ?? '').replace(/\s+/g, ' ').trim();
    return `${text.slice(0, 100)}...`;
  }
  return content.length > 100 ? `${content.slice(0, 100)}...` : content;
}

export function NoticesPanel() {
  const { t } = useLanguage();
  const { toast } = useToast();
  const [notices, setNotices] = useState<PanelNotice[] | null>(null);
  const [open, setOpen] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    invoke<PanelNotice[]>('get_notices').then(
      (list) => {
        if (!live) return;
        const shown = (Array.isArray(list) ? list : []).filter((n) => n.show === true || n.show === 1);
        setNotices(shown);
        setOpen(shown[0]?.id ?? null);
      },
      (e) => {
        if (!live) return;
        setNotices([]);
        const v = describeError(e);
        toast({ type: 'error', title: v.title, description: v.description });
      },
    );
    return () => {
      live = false;
    };
  }, [toast]);

  if (notices === null) return <SkeletonRows rows={3} />;
  if (notices.length === 0) return <p className="empty">{t('no_notices')}</p>;
  return (
    <div className="panel-body" data-testid="notices">
      {notices.map((n, i) => {
        const isOpen = open === n.id;
        const content = typeof n.content === 'string' ? n.content : '';
        return (
          <div key={n.id} className="card notice-item" data-testid={`notice-${n.id}`} onClick={() => setOpen(isOpen ? null : n.id)}>
            <div className="order-head">
              <strong>{n.title}</strong>
              {i === 0 ? <span className="badge badge-primary">{t('latest')}</span> : null}
            </div>
            <div className="muted small">
              {localDate(n.created_at)}
              {Array.isArray(n.tags) && n.tags.length > 0 ? ` · ${n.tags.join(', ')}` : ''}
            </div>
            {isOpen ? (
              looksLikeHtml(content) ? (
                <div className="notice-body" data-testid="notice-body" dangerouslySetInnerHTML={{ __html: sanitizeHtml(content) }} />
              ) : (
                <div className="notice-body" data-testid="notice-body" style={{ whiteSpace: 'pre-line' }}>
                  {content}
                </div>
              )
            ) : (
              <div className="muted small" data-testid="notice-preview">{noticePreview(content)}</div>
            )}
          </div>
        );
      })}
    </div>
  );
}
