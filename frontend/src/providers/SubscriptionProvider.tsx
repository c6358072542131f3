import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { invoke } from '../lib/bridge';
import { isNoSubscription } from '../lib/api-error';
import { saveSubscription } from '../lib/core-freshness';
import { errorMessage } from '../lib/error-parser';
import { logFailure } from '../lib/frontend-logger';
import type { GroupedNodes, ProxyNode } from '../lib/nodes';
import { subscriptionEvents } from '../lib/subscription-events';

interface SubscriptionValue {
  groupedNodes: GroupedNodes | null;
  loading: boolean;
  error: string | null;
  refreshNodes(): Promise<void>;
  // fails with the download's failure, which the caller shows
  fetchSubscription(): Promise<void>;
  hasNodes: boolean;
  selectedNode: ProxyNode | null;
  selectNode(node: ProxyNode | null): void;
}

const SubscriptionContext = createContext<SubscriptionValue | undefined>(undefined);

// Failures that only mean that there is no subscription yet.
const noSubscriptionYet = (text: string) => text.includes('subscription_not_found') || text.includes('E3001');

function failureText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : errorMessage(e);
}

export function SubscriptionProvider({ children }: { children: ReactNode }) {
  const [groupedNodes, setGrouped] = useState<GroupedNodes | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [selectedNode, selectNode] = useState<ProxyNode | null>(null);

  const refreshNodes = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setGrouped(await invoke<GroupedNodes>('get_nodes_grouped_by_country'));
    } catch (e) {
      setGrouped(null);
      const text = failureText(e);
      const none = noSubscriptionYet(text) || isNoSubscription(e);
      if (!none) logFailure('get_nodes_grouped_by_country', e);
      setError(none ? null : errorMessage(e));
    } finally {
      setLoading(false);
    }
  }, []);

  const fetchSubscription = useCallback(async () => {
    try {
      await saveSubscription();
    } catch (e) {
      setError(errorMessage(e));
      throw e;
    }
    await refreshNodes();
  }, [refreshNodes]);

  useEffect(() => {
    void refreshNodes();
    return subscriptionEvents.subscribe(() => void refreshNodes());
  }, [refreshNodes]);

  const value = useMemo(
    () => ({
      groupedNodes,
      loading,
      error,
      refreshNodes,
      fetchSubscription,
      hasNodes: !!groupedNodes && groupedNodes.totalCount > 0,
      selectedNode,
      selectNode,
    }),
    [groupedNodes, loading, error, refreshNodes, fetchSubscription, selectedNode],
  );
  return <SubscriptionContext.Provider value={value}>{children}</SubscriptionContext.Provider>;
}

export function useSubscription(): SubscriptionValue {
  const ctx = useContext(SubscriptionContext);
  if (!ctx) throw new Error('useSubscription must be used within a SubscriptionProvider');
  return ctx;
}
