import { X } from 'lucide-react';
import type { ShownConnection } from '../hooks/useConnectionList';
import { useLanguage } from '../i18n/LanguageProvider';
import { formatRate } from '../lib/byte-format';

// One connection of the list: where it goes, how, through which chain, its
// rates once they are worth showing, and a close button while it is active.
export function ConnectionItem({ c, onClose }: { c: ShownConnection; onClose?(): void }) {
  const { t } = useLanguage();
  const fast = c.uploadRate > 100 || c.downloadRate > 100;
  return (
    <div className="connection-item" data-connection-id={c.id}>
      <div className="connection-main">
        <span className="connection-host" title={c.host || c.destinationIp}>
          {c.host || c.destinationIp || 'Unknown'}
        </span>
        <span className="muted small">
          {c.network} · {c.connType} · {[...(c.chains ?? [])].reverse().join(' → ')}
        </span>
      </div>
      {fast ? (
        <span className="small connection-rates">
          ↓ {formatRate(c.downloadRate)} ↑ {formatRate(c.uploadRate)}
        </span>
      ) : null}
      {onClose ? (
        <button className="icon-button" title={t('close_connection')} aria-label={t('close_connection')} onClick={onClose} data-testid="close-connection">
          <X size={14} />
        </button>
      ) : null}
    </div>
  );
}
