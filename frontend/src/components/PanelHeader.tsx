import { RefreshCw, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';

// The header of an overlay panel: the window can be dragged by it.
export function PanelHeader({ title, onClose, onRefresh, refreshing, extra }: { title: string; onClose(): void; onRefresh?(): void; refreshing?: boolean; extra?: ReactNode }) {
  const { t } = useLanguage();
  return (
    <header className="panel-header drag-region">
      <h2>{t(title)}</h2>
      <div className="row">
        {extra}
        {onRefresh ? (
          <button className="icon-button" aria-label={t('retry')} title={t('retry')} onClick={onRefresh} disabled={refreshing} data-testid="panel-refresh">
            <RefreshCw size={16} className={refreshing ? 'spin' : ''} />
          </button>
        ) : null}
        <button className="icon-button" aria-label={t('close')} onClick={onClose} data-testid="panel-close">
          <X size={16} />
        </button>
      </div>
    </header>
  );
}
