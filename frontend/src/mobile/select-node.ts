import { invoke } from '../lib/bridge';
import { errorMessage } from '../lib/error-parser';

interface ProxyGroup {
  name: string;
  type: string;
  all?: string[];
  now?: string;
}

export interface SelectResult {
  success: boolean;
  groupName?: string;
  proxyName?: string;
  error?: string;
}

const reserved = ['GLOBAL', 'DIRECT', 'REJECT'];

// The node (or, without one, the automatic choice) in the core's selector group.
export async function selectNodeInGroup(nodeName?: string, groupName?: string): Promise<SelectResult> {
  try {
    const groups = await invoke<ProxyGroup[]>('get_proxy_groups');
    if (!Array.isArray(groups) || groups.length === 0) throw new Error('No proxy groups available');
    const isSelector = (g: ProxyGroup) => String(g.type).toLowerCase() === 'selector';
    const group =
      (groupName ? groups.find((g) => g.name === groupName) : undefined) ??
      groups.find((g) => isSelector(g) && !reserved.includes(g.name.toUpperCase())) ??
      groups.find(isSelector);
    if (!group) {
      throw new Error(`No selectable proxy group found. Available: ${groups.map((g) => `${g.name}(${g.type})`).join(', ')}`);
    }
    const all = group.all ?? [];
    let proxy = nodeName;
    if (!proxy) {
      const names = new Set(groups.map((g) => g.name));
      proxy =
        groups.find((g) => ['urltest', 'fallback', 'loadbalance'].includes(String(g.type).toLowerCase()) && all.includes(g.name))?.name ??
        all.find((m) => !names.has(m)) ??
        all[0];
      if (!proxy) throw new Error('No available nodes in group');
    }
    await invoke('select_proxy', { group: group.name, proxy });
    return { success: true, groupName: group.name, proxyName: proxy };
  } catch (e) {
    return { success: false, error: e instanceof Error ? e.message : errorMessage(e) };
  }
}
