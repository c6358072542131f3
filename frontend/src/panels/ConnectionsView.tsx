import { Search } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Button } from '../components/Button';
import { Input } from '../components/Input';
import { PanelHeader } from '../components/PanelHeader';
import { VirtualList } from '../components/VirtualList';
import { useConnectionList, type ShownConnection } from '../hooks/useConnectionList';
import { useFailureToast } from '../hooks/useFailureToast';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { formatBytes } from '../lib/byte-format';
import { cn } from '../lib/utils';
import type { PanelProps } from '../lib/types';
import { ConnectionItem } from './ConnectionItem';

export function matchesConnection(c: ShownConnection, q: string): boolean {
  if (!q) return true;
  const s = q.toLowerCase();
  return (c.host ?? '').toLowerCase().includes(s) || (c.destinationIp ?? '').toLowerCase().includes(s) || (c.chains ?? []).some((x) => x.toLowerCase().includes(s));
}

export default function ConnectionsView({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const reportFailure = useFailureToast();
  const list = useConnectionList(true);
  const [tab, setTab] = useState<'active' | 'closed'>('active');
  const [search, setSearch] = useState('');
  const source = tab === 'active' ? list.active : list.closed;
  const shown = useMemo(
    () => source.filter((c) => matchesConnection(c, search.trim())).sort((a, b) => b.upload + b.download - (a.upload + a.download)),
    [source, search],
  );
  const empty = search ? 'no_matching_connections' : tab === 'active' ? 'no_active_connections' : 'no_closed_connections';

  return (
    <div className="panel connections-panel">
      <PanelHeader
        title="connections"
        onClose={onClose}
        onRefresh={() => void list.load()}
        extra={
          <>
            <span className="muted small" data-testid="connection-totals">
              ↓ {formatBytes(list.totals.download)} ↑ {formatBytes(list.totals.upload)}
            </span>
            <Button size="sm" variant="outline" disabled={list.active.length === 0} onClick={() => invoke('close_all_connections').catch((e) => reportFailure(e)).finally(() => void list.load())} data-testid="close-all">
              {t('close_all')}
            </Button>
          </>
        }
      />
      <div className="rules-toolbar">
        <div className="tabs">
          <button className={cn(tab === 'active' && 'active')} onClick={() => setTab('active')} data-testid="tab-active">
            {t('tab_active')} {list.active.length}
          </button>
          <button className={cn(tab === 'closed' && 'active')} onClick={() => setTab('closed')} data-testid="tab-closed">
            {t('tab_closed')} {list.closed.length}
          </button>
        </div>
        <Input startIcon={<Search size={14} />} placeholder={t('search_connections')} value={search} onChange={(e) => setSearch(e.target.value)} />
        {tab === 'closed' ? (
          <Button size="sm" variant="ghost" onClick={list.clearClosed}>
            {t('clear')}
          </Button>
        ) : null}
      </div>
      {list.error ? <div className="panel-error">{list.error}</div> : null}
      {shown.length === 0 ? <div className="muted center-note">{t(empty)}</div> : null}
      <VirtualList
        items={shown}
        rowHeight={52}
        className="connection-list"
        testId="connection-list"
        render={(c) => (
          <ConnectionItem
            c={c}
            onClose={tab === 'active' ? () => invoke('close_connection', { id: c.id }).catch((e) => reportFailure(e)).finally(() => void list.load()) : undefined}
          />
        )}
      />
    </div>
  );
}
