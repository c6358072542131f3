import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import { subscriptionEvents } from '../lib/subscription-events';
import type { NodeInfo } from './usePlatformConnection';

export interface GroupedNodes {
  countries: { code: string; name: string; flag?: string }[];
  nodesByCountry: Record<string, NodeInfo[]>;
  totalCount: number;
}

// The node list by country for the phone and TV pages; reloaded when the
// subscription changes.
export function useNodeList() {
  const [nodes, setNodes] = useState<GroupedNodes | null>(null);
  const [loading, setLoading] = useState(false);
  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      setNodes(await invoke<GroupedNodes>('get_nodes_grouped_by_country'));
    } catch {
      setNodes(null);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
    return subscriptionEvents.subscribe(() => void refresh());
  }, [refresh]);
  return { nodes, loading, refresh };
}
