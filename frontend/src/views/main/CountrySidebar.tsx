import { ChevronDown, Gauge, Globe, Loader2, RefreshCw, Search, Zap } from 'lucide-react';
import { memo, useMemo, useState } from 'react';
import { appConfig } from '../../app-config';
import { AppIcon } from '../../components/AppIcon';
import { Button } from '../../components/Button';
import { FlagIcon } from '../../components/FlagIcon';
import { Input } from '../../components/Input';
import { VirtualList } from '../../components/VirtualList';
import type { Location } from '../../hooks/useConnection';
import { useFailureToast } from '../../hooks/useFailureToast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { filterCountries, type CountryRow, type ProxyNode } from '../../lib/nodes';
import { cn } from '../../lib/utils';
import { useNodeDelays, type DelayDisplay } from '../../providers/NodeDelaysProvider';
import { useSubscription } from '../../providers/SubscriptionProvider';
import { AdvancedSettingsTab } from './AdvancedSettingsTab';

const refreshTestDelayMs = 1000;

type Connect = (location?: Location, node?: ProxyNode) => void;

// One entry of the flattened list: a country row, or a node row under the
// open country.
type Entry = { kind: 'country'; row: CountryRow } | { kind: 'node'; node: ProxyNode; row: CountryRow };

function DelayText({ display }: { display: DelayDisplay | null }) {
  const { t } = useLanguage();
  if (!display) return null;
  return <span className={`delay tone-${display.tone}`}>{display.isKey ? t(display.text) : display.text}</span>;
}

const bestTone = (d: number) => (d < 200 ? 'accent' : d < 500 ? 'primary' : 'warning');

const locationOf = (row: CountryRow): Location => ({ id: row.country.code, country: row.country.name, flagCode: row.country.code });

export function CountrySidebar({ onConnect, onOpenShop }: { onConnect: Connect; onOpenShop(): void }) {
  const { t } = useLanguage();
  const sub = useSubscription();
  const delays = useNodeDelays();
  const [tab, setTab] = useState<'countries' | 'advanced_settings'>('countries');
  const [search, setSearch] = useState('');
  const [protocol, setProtocol] = useState('all');
  const [openCountry, setOpenCountry] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const reportFailure = useFailureToast();
  const testDelays = () => delays.testAllDelays(true).catch((e) => reportFailure(e, 'test_latency_failed'));

  const rows = useMemo(() => filterCountries(sub.groupedNodes, search, protocol), [sub.groupedNodes, search, protocol]);
  const entries = useMemo(() => {
    const out: Entry[] = [];
    for (const row of rows) {
      out.push({ kind: 'country', row });
      if (openCountry === row.country.code) for (const node of row.nodes) out.push({ kind: 'node', node, row });
    }
    return out;
  }, [rows, openCountry]);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await sub.fetchSubscription();
    } catch (e) {
      reportFailure(e, 'update_nodes_failed');
      return;
    } finally {
      setRefreshing(false);
    }
    setTimeout(() => void testDelays(), refreshTestDelayMs);
  };

  const stats = sub.groupedNodes?.protocolStats.slice(0, 4) ?? [];
  const fastest = delays.getFastestDelay();

  return (
    <aside className="sidebar" data-testid="country-sidebar">
      <div className="brand sidebar-brand">
        <AppIcon size={24} />
        <span>{appConfig.displayName}</span>
      </div>
      <Input startIcon={<Search size={14} />} placeholder={t('search_placeholder')} value={search} onChange={(e) => setSearch(e.target.value)} data-testid="node-search" />
      <div className="tabs">
        <button className={tab === 'countries' ? 'active' : ''} onClick={() => setTab('countries')} data-testid="tab-countries">
          {t('countries')}
        </button>
        <button className={tab === 'advanced_settings' ? 'active' : ''} onClick={() => setTab('advanced_settings')} data-testid="tab-advanced">
          {t('advanced_settings')}
        </button>
      </div>
      {tab === 'advanced_settings' ? (
        <AdvancedSettingsTab />
      ) : (
        <>
          <div className="protocol-tabs no-scrollbar">
            <button className={cn('chip', protocol === 'all' && 'active')} onClick={() => setProtocol('all')}>
              {t('all')} {sub.groupedNodes?.totalCount ?? 0}
            </button>
            {stats.map((s) => (
              <button key={s.protocol} className={cn('chip', protocol === s.protocol && 'active')} onClick={() => setProtocol(s.protocol)}>
                {s.protocol.toUpperCase()} {s.count}
              </button>
            ))}
          </div>
          <div className="list-head">
            <span>
              {t('countries')} <span className="muted">{rows.length}</span>
            </span>
            <span className="row">
              <button className="icon-button" title={t('update_nodes')} aria-label={t('update_nodes')} disabled={refreshing} onClick={() => void refresh()} data-testid="update-nodes">
                <RefreshCw size={14} className={refreshing ? 'spin' : ''} />
              </button>
              <button className="icon-button" title={t('test_latency')} aria-label={t('test_latency')} disabled={delays.testing} onClick={() => void testDelays()} data-testid="test-latency">
                <Gauge size={14} className={delays.testing ? 'pulse' : ''} />
              </button>
            </span>
          </div>
          {sub.hasNodes ? (
            <button className="country-row fastest-row" onClick={() => onConnect()} data-testid="fastest-country">
              <span className="flag-icon flag-fallback" style={{ width: 20, height: 20 }}>
                <Zap size={12} />
              </span>
              <span className="country-name">{t('fastest_country')}</span>
              <span className="delay tone-accent">{delays.testing ? '...' : fastest !== null ? `${fastest}ms` : ''}</span>
            </button>
          ) : null}
          {!sub.hasNodes && sub.loading ? (
            <div className="muted center-note">
              <Loader2 size={14} className="spin" /> {t('loading_nodes')}
            </div>
          ) : null}
          {!sub.hasNodes && !sub.loading ? (
            <div className="empty-nodes" data-testid="no-nodes">
              <Globe size={28} className="muted" />
              <div>{t('no_nodes_available')}</div>
              <div className="muted">{t('buy_plan_first')}</div>
              <Button size="sm" onClick={onOpenShop}>
                {t('buy_plan')}
              </Button>
            </div>
          ) : null}
          <VirtualList
            items={entries}
            rowHeight={40}
            className="country-list"
            testId="country-list"
            render={(entry) =>
              entry.kind === 'country' ? (
                <CountryItem
                  row={entry.row}
                  open={openCountry === entry.row.country.code}
                  best={delays.getCountryBestDelay(entry.row.nodes)}
                  onToggle={() => setOpenCountry((c) => (c === entry.row.country.code ? null : entry.row.country.code))}
                  onConnect={() => {
                    const node = delays.getCountryBestNode(entry.row.nodes);
                    onConnect(locationOf(entry.row), node);
                  }}
                />
              ) : (
                <NodeItem node={entry.node} display={delays.getDelayDisplay(entry.node.name)} onConnect={() => onConnect(locationOf(entry.row), entry.node)} />
              )
            }
          />
          <button className="promo-card" onClick={onOpenShop} data-testid="promo-card">
            <div className="promo-title">{t('get_worldwide')}</div>
            <div className="muted">{t('coverage_vpn_plus')}</div>
          </button>
        </>
      )}
    </aside>
  );
}

const CountryItem = memo(function CountryItem({
  row,
  open,
  best,
  onToggle,
  onConnect,
}: {
  row: CountryRow;
  open: boolean;
  best: number | null;
  onToggle(): void;
  onConnect(): void;
}) {
  return (
    <div className={cn('country-row', open && 'open')} onClick={onToggle} onDoubleClick={onConnect} data-country={row.country.code} role="button">
      <FlagIcon code={row.country.code} />
      <span className="country-name">{row.country.name}</span>
      {best !== null ? <span className={`delay tone-${bestTone(best)}`}>{best}ms</span> : null}
      <span className="muted node-count">{row.nodes.length}</span>
      <ChevronDown size={14} className={cn('chevron', open && 'up')} />
    </div>
  );
});

const NodeItem = memo(function NodeItem({ node, display, onConnect }: { node: ProxyNode; display: DelayDisplay | null; onConnect(): void }) {
  const { t } = useLanguage();
  return (
    <div className="node-row" onDoubleClick={onConnect} data-node={node.name}>
      <span className="node-name" title={node.name}>
        {node.name}
      </span>
      <span className="muted node-protocol">{(node.protocol ?? '').toUpperCase()}</span>
      <DelayText display={display} />
      <button
        className="node-connect"
        onClick={(e) => {
          e.stopPropagation();
          onConnect();
        }}
      >
        {t('connect')}
      </button>
    </div>
  );
});
