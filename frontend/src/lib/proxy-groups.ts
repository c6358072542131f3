import type { Invoke } from './bridge';
import { errorMessage } from './error-parser';
import { logFailure } from './frontend-logger';

// A proxy group as get_proxy_groups answers it.
export interface ProxyGroup {
  name: string;
  type: string;
  all: string[];
  now: string;
}

export interface SelectionResult {
  success: boolean;
  groupName?: string;
  proxyName?: string;
  error?: string;
  // the failure itself, so that its code can still choose what the user reads
  failure?: unknown;
}


const reserved = ['GLOBAL', 'DIRECT', 'REJECT'];
const isSelector = (g: ProxyGroup) => (g.type ?? '').toLowerCase() === 'selector';

// The main selector group: the first selector that is none of the built-in
// names, else the first selector.
export function mainSelector(groups: ProxyGroup[]): ProxyGroup | undefined {
  return groups.find((g) => isSelector(g) && !reserved.includes(g.name.toUpperCase())) ?? groups.find(isSelector);
}

// The proxy for the automatic choice: an automatic group (urltest, fallback,
// loadbalance) that is a member of the chosen group, else the first member
// that is no group, else the first member.
export function automaticMember(group: ProxyGroup, groups: ProxyGroup[]): string | undefined {
  const members = group.all ?? [];
  const auto = groups.find((g) => ['urltest', 'fallback', 'loadbalance'].includes((g.type ?? '').toLowerCase()) && members.includes(g.name));
  if (auto) return auto.name;
  const names = new Set(groups.map((g) => g.name));
  return members.find((m) => !names.has(m)) ?? members[0];
}

export async function selectNodeInGroup(invoke: Invoke, nodeName?: string, groupName?: string): Promise<SelectionResult> {
  try {
    const answer = await invoke<unknown>('get_proxy_groups');
    const groups = Array.isArray(answer) ? (answer as ProxyGroup[]) : [];
    if (groups.length === 0) throw new Error('No proxy groups available');
    const group = (groupName ? groups.find((g) => g.name === groupName) : undefined) ?? mainSelector(groups);
    if (!group) {
      throw new Error(`No selectable proxy group found. Available: ${groups.map((g) => `${g.name}(${g.type})`).join(', ')}`);
    }
    if (!nodeName && (group.all ?? []).length === 0) throw new Error('No available nodes in group');
    const proxy = nodeName ?? automaticMember(group, groups)!;
    await invoke('select_proxy', { group: group.name, proxy });
    return { success: true, groupName: group.name, proxyName: proxy };
  } catch (e) {
    return { success: false, error: e instanceof Error ? e.message : errorMessage(e), failure: e };
  }
}

// Before switching to global mode GLOBAL is pointed at the main selector
// group (or its first member that is no built-in name); failures are ignored.
export async function pointGlobalAtMain(invoke: Invoke): Promise<void> {
  try {
    const groups = (await invoke<ProxyGroup[]>('get_proxy_groups')) ?? [];
    const global = groups.find((g) => g.name === 'GLOBAL');
    if (!global) return;
    const main = groups.find((g) => isSelector(g) && !reserved.includes(g.name.toUpperCase()));
    const members = global.all ?? [];
    const target = main && members.includes(main.name) ? main.name : members.find((m) => !reserved.includes(m.toUpperCase()));
    if (target && global.now !== target) await invoke('select_proxy', { group: 'GLOBAL', proxy: target });
  } catch (e) {
    // the mode switch goes on without it
    logFailure('pointing GLOBAL at the main group', e);
  }
}
