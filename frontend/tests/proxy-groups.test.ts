import { describe, expect, it } from 'vitest';
import { automaticMember, mainSelector, selectNodeInGroup, type ProxyGroup } from '../src/lib/proxy-groups';

// The one node selection the desktop road and the phone and TV road share.
const g = (name: string, type: string, all: string[] = [], now = ''): ProxyGroup => ({ name, type, all, now });

function backend(groups: unknown) {
  const selected: unknown[] = [];
  const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
    if (name === 'get_proxy_groups') return groups as T;
    if (name === 'select_proxy') {
      selected.push(args);
      return null as T;
    }
    throw new Error(`unexpected ${name}`);
  };
  return { invoke, selected };
}

describe('node selection', () => {
  const table: [string, unknown, string | undefined, string | undefined, { group: string; proxy: string } | string][] = [
    ['a named node in the first selector that is no built-in name ("select" is no selector)', [g('GLOBAL', 'Selector', ['Proxy']), g('Sel', 'select', ['b']), g('Proxy', 'Selector', ['a'])], 'hk-1', undefined, { group: 'Proxy', proxy: 'hk-1' }],
    ['the selector type in any letter case', [g('Proxy', 'SELECTOR', ['a'])], 'a', undefined, { group: 'Proxy', proxy: 'a' }],
    ['only built-in selectors: the first of them', [g('GLOBAL', 'Selector', ['x'])], 'x', undefined, { group: 'GLOBAL', proxy: 'x' }],
    ['a group asked for by name', [g('Proxy', 'Selector', ['a']), g('Other', 'Selector', ['b'])], 'b', 'Other', { group: 'Other', proxy: 'b' }],
    ['a name that is no group falls back to the main selector', [g('Proxy', 'Selector', ['a'])], 'a', 'Missing', { group: 'Proxy', proxy: 'a' }],
    ['no node: the automatic group among the members', [g('Proxy', 'Selector', ['hk-1', 'Auto']), g('Auto', 'URLTest', ['hk-1'])], undefined, undefined, { group: 'Proxy', proxy: 'Auto' }],
    ['no node, no automatic group: the first member that is no group', [g('Proxy', 'Selector', ['Sub', 'jp-1']), g('Sub', 'Selector', ['x'])], undefined, undefined, { group: 'Proxy', proxy: 'jp-1' }],
    ['no node, members all groups: the first member', [g('Proxy', 'Selector', ['Sub']), g('Sub', 'Selector', ['x'])], undefined, undefined, { group: 'Proxy', proxy: 'Sub' }],
    ['no groups', [], 'a', undefined, 'No proxy groups available'],
    ['an answer that is no list', { Proxy: {} }, 'a', undefined, 'No proxy groups available'],
    ['no selector group', [g('Auto', 'URLTest', ['a'], 'a')], 'a', undefined, 'No selectable proxy group found. Available: Auto(URLTest)'],
    ['an empty selector and no node', [g('Proxy', 'selector')], undefined, undefined, 'No available nodes in group'],
  ];
  it.each(table)('%s', async (_name, groups, node, groupName, expected) => {
    const b = backend(groups);
    const result = await selectNodeInGroup(b.invoke, node, groupName);
    if (typeof expected === 'string') {
      expect(result).toMatchObject({ success: false, error: expected });
      expect(b.selected).toEqual([]);
    } else {
      expect(result).toEqual({ success: true, groupName: expected.group, proxyName: expected.proxy });
      expect(b.selected).toEqual([expected]);
    }
  });

  it('passes a refused selection on as its error text, with the record itself', async () => {
    const record = JSON.stringify({ code: 'E1002', category: 'core', message: 'proxy not found', details: null, timestamp: 1 });
    const invoke = async <T>(name: string, _args?: unknown): Promise<T> => {
      if (name === 'get_proxy_groups') return [g('Proxy', 'Selector', ['a'])] as T;
      throw record;
    };
    expect(await selectNodeInGroup(invoke, 'a')).toEqual({ success: false, error: 'proxy not found', failure: record });
  });

  it('the helpers agree with the selection', () => {
    const groups = [g('DIRECT', 'Selector'), g('Main', 'Selector', ['Fallback', 'x']), g('Fallback', 'fallback', ['x'])];
    expect(mainSelector(groups)?.name).toBe('Main');
    expect(automaticMember(groups[1], groups)).toBe('Fallback');
  });
});
