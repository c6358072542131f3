import { Ban, ChevronDown, Plus, Search, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Button } from '../components/Button';
import { Input } from '../components/Input';
import { PanelHeader } from '../components/PanelHeader';
import { VirtualList } from '../components/VirtualList';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { loadingCore } from '../lib/core-freshness';
import {
  addRule,
  blockPayload,
  builtinPolicies,
  deleteRule,
  emptyRules,
  filterRules,
  normaliseRules,
  ruleText,
  ruleTypeGroups,
  ruleTypeLabel,
  withSources,
  type ActiveRule,
  type CustomRules,
  type ShownRule,
} from '../lib/custom-rules';
import { errorMessage } from '../lib/error-parser';
import { logFailure } from '../lib/frontend-logger';
import type { ProxyGroup } from '../lib/proxy-groups';
import { cn } from '../lib/utils';
import type { PanelProps } from '../lib/types';

export const ruleRowHeight = 36;
const numberFormat = new Intl.NumberFormat('en-US');

function failureText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : errorMessage(e);
}

// A picker that closes on a click outside or on Escape.
function Picker({ label, children, testId }: { label: string; children: (close: () => void) => ReactNode; testId: string }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  return (
    <div className="picker" ref={ref}>
      <button type="button" className="picker-button" onClick={() => setOpen((o) => !o)} data-testid={testId}>
        <span>{label}</span>
        <ChevronDown size={14} />
      </button>
      {open ? <div className="picker-menu custom-scrollbar">{children(() => setOpen(false))}</div> : null}
    </div>
  );
}

function AddRuleForm({ onCancel, onAdd, saving }: { onCancel(): void; onAdd(text: string, position: 'prepend' | 'append'): Promise<boolean>; saving: boolean }) {
  const { t } = useLanguage();
  const [type, setType] = useState('DOMAIN-SUFFIX');
  const [position, setPosition] = useState<'prepend' | 'append'>('prepend');
  const [content, setContent] = useState('');
  const [policy, setPolicy] = useState('DIRECT');
  const [groups, setGroups] = useState<ProxyGroup[]>([]);
  useEffect(() => {
    invoke<ProxyGroup[]>('get_proxy_groups').then(
      (g) => setGroups(Array.isArray(g) ? g : []),
      (e) => logFailure('get_proxy_groups for the rule targets', e),
    );
  }, []);
  const example = ruleTypeGroups.flatMap((g) => g.types).find((x) => x.value === type)?.example ?? '';
  const isMatch = type === 'MATCH';
  const canAdd = isMatch || content.trim() !== '';
  const submit = async () => {
    if (!canAdd || saving) return;
    if (await onAdd(ruleText(type, content, policy), position)) setContent('');
  };
  const policyLabel = builtinPolicies.find((p) => p.value === policy)?.label;
  return (
    <div className="rule-form glass-card" data-testid="rule-form">
      <label>
        {t('rule_type_label')}
        <Picker label={`${type} · ${t(ruleTypeLabel(type))}`} testId="rule-type">
          {(close) =>
            ruleTypeGroups.map((g) => (
              <div key={g.label}>
                <div className="choice-head">{t(g.label)}</div>
                {g.types.map((x) => (
                  <button
                    key={x.value}
                    className={cn('choice', x.value === type && 'current')}
                    onClick={() => {
                      setType(x.value);
                      close();
                    }}
                    data-rule-type={x.value}
                  >
                    <span>{x.value}</span>
                    <span className="muted">{t(ruleTypeLabel(x.value))}</span>
                  </button>
                ))}
              </div>
            ))
          }
        </Picker>
      </label>
      <label>
        {t('add_position')}
        <span className="row">
          {(['prepend', 'append'] as const).map((p) => (
            <button key={p} type="button" className={cn('chip', position === p && 'active')} onClick={() => setPosition(p)} data-testid={`position-${p}`}>
              {t(p)}
            </button>
          ))}
        </span>
      </label>
      <label>
        {t('match_content')}
        <Input
          value={isMatch ? '' : content}
          disabled={isMatch}
          placeholder={isMatch ? t('match_all_no_input') : example}
          onChange={(e) => setContent(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void submit();
          }}
          data-testid="rule-content"
        />
      </label>
      <label>
        {t('proxy_policy')}
        <Picker label={policyLabel ? `${policy} · ${t(policyLabel)}` : policy} testId="rule-policy">
          {(close) => (
            <>
              <div className="choice-head">{t('builtin_policies')}</div>
              {builtinPolicies.map((p) => (
                <button key={p.value} className={cn('choice', p.value === policy && 'current')} onClick={() => { setPolicy(p.value); close(); }} data-policy={p.value}>
                  <span>{p.value}</span>
                  <span className="muted">{t(p.label)}</span>
                </button>
              ))}
              <div className="choice-head">{t('proxy_groups_label')}</div>
              {groups.map((g) => (
                <button key={g.name} className={cn('choice', g.name === policy && 'current')} onClick={() => { setPolicy(g.name); close(); }} data-policy={g.name}>
                  <span>{g.name}</span>
                  <span className="muted">{g.type}</span>
                </button>
              ))}
            </>
          )}
        </Picker>
      </label>
      <div className="muted small">{t(position === 'prepend' ? 'prepend_priority' : 'append_priority')}</div>
      <div className="row end">
        <Button variant="ghost" size="sm" onClick={onCancel}>
          {t('cancel')}
        </Button>
        <Button size="sm" disabled={!canAdd || saving} onClick={() => void submit()} data-testid="rule-save">
          {saving ? t('saving') : t('add_rule')}
        </Button>
      </div>
    </div>
  );
}

const policyTone = (p: string) => (p === 'REJECT' || p === 'REJECT-DROP' ? 'tone-destructive' : p === 'DIRECT' ? '' : 'tone-primary');

export default function RulesPanel({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const [rules, setRules] = useState<ActiveRule[]>([]);
  const [custom, setCustom] = useState<CustomRules>(emptyRules);
  const customRef = useRef(custom);
  customRef.current = custom;
  const [coreRunning, setCoreRunning] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [starting, setStarting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [search, setSearch] = useState('');
  const [formOpen, setFormOpen] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);

  const loadRules = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const status = await invoke<{ running?: boolean }>('get_core_status');
      if (!status?.running) {
        setCoreRunning(false);
        setRules([]);
        setError('core_not_running');
        return;
      }
      setCoreRunning(true);
      const list = await invoke<ActiveRule[]>('get_rules');
      setRules(Array.isArray(list) ? list : []);
    } catch (e) {
      const text = failureText(e);
      if (text.includes('NetworkError') || text.includes('connection')) {
        setCoreRunning(false);
        setError(t('core_connect_failed'));
      } else setError(`${t('load_rules_failed')}: ${errorMessage(e)}`);
    } finally {
      setLoading(false);
    }
  }, [t]);

  const load = useCallback(async () => {
    invoke('get_custom_rules').then(
      (r) => setCustom(normaliseRules(r)),
      (e) => logFailure('get_custom_rules', e),
    );
    await loadRules();
  }, [loadRules]);

  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const startCore = async () => {
    setStarting(true);
    setError(null);
    try {
      await loadingCore(async () => {
        await invoke('start_core');
        await invoke('wait_api_ready', { timeoutMs: 5000 });
        await invoke('reload_config');
      });
      const list = await invoke<ActiveRule[]>('get_rules');
      setRules(Array.isArray(list) ? list : []);
      setCoreRunning(true);
    } catch (e) {
      setError(`${t('core_start_failed')}: ${errorMessage(e)}`);
    } finally {
      setStarting(false);
    }
  };

  // Every edit sends the whole record, built from the one last loaded or saved.
  const save = async (next: CustomRules): Promise<boolean> => {
    setSaving(true);
    try {
      await invoke('save_custom_rules', { rules: next });
      setCustom(next);
      const list = await invoke<ActiveRule[]>('get_rules');
      setRules(Array.isArray(list) ? list : []);
      return true;
    } catch (e) {
      setError(`${t('save_rules_failed')}: ${errorMessage(e)}`);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const reset = async () => {
    setConfirmReset(false);
    try {
      await invoke('reset_custom_rules');
      setCustom(emptyRules());
      await loadRules();
    } catch (e) {
      setError(`${t('reset_failed')}: ${errorMessage(e)}`);
    }
  };

  const shown = useMemo(() => withSources(rules, custom), [rules, custom]);
  const filtered = useMemo(() => filterRules(shown, search), [shown, search]);
  // the subscription's own rules, the user's custom ones not counted
  const fromSubscription = useMemo(() => shown.filter((r) => r.source.kind === 'subscription').length, [shown]);
  const hasCustom = custom.prepend.length > 0 || custom.append.length > 0 || custom.delete.length > 0;

  const row = (rule: ShownRule, index: number) => (
    <div className="rule-row" data-source={rule.source.kind}>
      <span className="rule-number muted">{numberFormat.format(index + 1)}</span>
      {rule.source.kind !== 'subscription' ? <span className={cn('rule-badge', rule.source.kind)}>{t(rule.source.kind)}</span> : null}
      <span className="rule-payload" title={rule.payload}>
        {rule.payload || '-'}
      </span>
      <span className="rule-type muted">{rule.type}</span>
      <span className={cn('rule-policy', policyTone(rule.proxy))}>{rule.proxy}</span>
      {rule.source.kind !== 'subscription' ? (
        <button
          className="icon-button"
          title={t('delete_rule')}
          aria-label={t('delete_rule')}
          onClick={() => {
            const s = rule.source as { kind: 'prepend' | 'append'; index: number };
            void save(deleteRule(customRef.current, s.kind, s.index));
          }}
        >
          <Trash2 size={14} />
        </button>
      ) : rule.payload ? (
        <button className="icon-button" title={t('block_rule')} aria-label={t('block_rule')} onClick={() => void save(blockPayload(customRef.current, rule.payload))}>
          <Ban size={14} />
        </button>
      ) : (
        <span className="icon-space" />
      )}
    </div>
  );

  return (
    <div className="panel rules-panel">
      <PanelHeader title="rules_management" onClose={onClose} onRefresh={() => void load()} refreshing={loading} />
      <div className="rules-toolbar">
        <Input startIcon={<Search size={14} />} placeholder={t('search_rules')} value={search} onChange={(e) => setSearch(e.target.value)} data-testid="rule-search" />
        <Button size="sm" onClick={() => setFormOpen(true)} data-testid="add-rule">
          <Plus size={14} /> {t('add_rule')}
        </Button>
        {hasCustom ? (
          <Button size="sm" variant="outline" onClick={() => setConfirmReset(true)} data-testid="reset-rules">
            {t('reset')}
          </Button>
        ) : null}
      </div>
      <div className="rules-stats muted small" data-testid="rule-stats">
        <span>
          {t('stats_all')} <b data-testid="rule-count">{numberFormat.format(filtered.length)}</b>
        </span>
        {custom.prepend.length + custom.append.length > 0 ? (
          <>
            <span>
              {t('prepend')} {custom.prepend.length}
            </span>
            <span>
              {t('append')} {custom.append.length}
            </span>
          </>
        ) : null}
        {custom.delete.length > 0 ? (
          <span>
            {t('stats_blocked')} {custom.delete.length}
          </span>
        ) : null}
        <span>
          {t('stats_subscription')} <span data-testid="rule-count-subscription">{numberFormat.format(fromSubscription)}</span>
        </span>
      </div>
      {confirmReset ? (
        <div className="confirm-box glass-card" data-testid="confirm-reset">
          <span>{t('confirm_reset')}</span>
          <span className="row">
            <Button size="sm" variant="ghost" onClick={() => setConfirmReset(false)}>
              {t('cancel')}
            </Button>
            <Button size="sm" variant="destructive" onClick={() => void reset()} data-testid="confirm-reset-yes">
              {t('confirm')}
            </Button>
          </span>
        </div>
      ) : null}
      {formOpen ? (
        <AddRuleForm
          saving={saving}
          onCancel={() => setFormOpen(false)}
          onAdd={async (text, position) => {
            const ok = await save(addRule(customRef.current, text, position));
            if (ok) setFormOpen(false);
            return ok;
          }}
        />
      ) : null}
      {error ? (
        <div className="panel-error" data-testid="rules-error">
          <span>{t(error)}</span>
          {!coreRunning ? (
            <Button size="sm" loading={starting} onClick={() => void startCore()} data-testid="start-core">
              {t('start_core')}
            </Button>
          ) : null}
        </div>
      ) : null}
      {!error && !loading && filtered.length === 0 ? <div className="muted center-note">{t(search ? 'no_matching_rules' : 'no_rules')}</div> : null}
      <VirtualList items={filtered} rowHeight={ruleRowHeight} overscan={15} render={row} className="rule-list" testId="rule-list" />
    </div>
  );
}
