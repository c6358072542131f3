import { renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { formatBytes, formatRate } from '../src/lib/byte-format';
import { addRule, blockPayload, deleteRule, emptyRules, filterRules, ruleText, ruleTypeLabel, withSources } from '../src/lib/custom-rules';
import { clampZoom, interpolate, isSmallFlight, mapTarget } from '../src/lib/map-geometry';
import { filterCountries, type GroupedNodes } from '../src/lib/nodes';
import { buildChatUrl, supportFallbackUrl } from '../src/lib/openSupport';
import { OssConfigProvider, useOssConfig } from '../src/providers/OssConfigProvider';
import type { OssConfig } from '../src/lib/types';
import { serviceAlert } from '../src/hooks/useServiceAlerts';
import { serviceStatus } from '../src/hooks/useServiceStatus';
import { emptyPoints, nextMaximum, ProxyCounter, pushPoint } from '../src/lib/traffic-graph';
import { formatDuration, maskIp } from '../src/lib/utils';
import { nextConnections, type ShownConnection } from '../src/hooks/useConnectionList';
import { delayDisplay } from '../src/providers/NodeDelaysProvider';

const node = (name: string, countryCode: string, protocol = 'ss', server = `${name}.example`) => ({ name, protocol, server, port: 443, countryCode });
const grouped: GroupedNodes = {
  countries: [
    { code: 'HK', name: 'Hong Kong', flag: '' },
    { code: 'JP', name: 'Japan', flag: '' },
  ],
  nodesByCountry: { HK: [node('hk-1', 'HK'), node('hk-2', 'HK', 'vmess')], JP: [node('jp-osaka', 'JP', 'trojan')] },
  totalCount: 3,
  protocolStats: [{ protocol: 'ss', count: 1 }],
};

describe('node filter', () => {
  it.each([
    ['', 'all', { HK: 2, JP: 1 }],
    ['', 'VMESS', { HK: 1 }],
    ['osaka', 'all', { JP: 1 }],
    ['hk-2.example', 'all', { HK: 1 }],
    // a country found by its shown name or code lists its nodes, of the chosen protocol
    ['japan', 'all', { JP: 1 }],
    ['Hong Kong', 'all', { HK: 2 }],
    ['hong kong', 'vmess', { HK: 1 }],
    ['hk', 'all', { HK: 2 }],
    ['jp', 'ss', {}],
    ['nowhere', 'all', {}],
  ])('search %j, protocol %s', (search, protocol, expected) => {
    const rows = filterCountries(grouped, search, protocol);
    expect(Object.fromEntries(rows.map((r) => [r.country.code, r.nodes.length]))).toEqual(expected);
  });
});

describe('delays and account status', () => {
  it.each([
    [undefined, null],
    [-1, { text: 'timeout', isKey: true, tone: 'destructive' }],
    [42, { text: '42ms', isKey: false, tone: 'accent' }],
    [100, { text: '100ms', isKey: false, tone: 'primary' }],
    [300, { text: '300ms', isKey: false, tone: 'yellow' }],
    [500, { text: '500ms', isKey: false, tone: 'destructive' }],
  ])('delay %s shows %j', (delay, shown) => {
    expect(delayDisplay(delay)).toEqual(shown);
  });

  const now = 1_700_000_000_000;
  const day = 86_400;
  const base = { transfer_enable: 1000, upload_traffic: 0, download_traffic: 0, expired_at: now / 1000 + 30 * day };
  it.each([
    [{ ...base, banned: true, expired_at: 1 }, 'banned', false, 'status_banned'],
    [{ ...base, expired_at: now / 1000 - 1, upload_traffic: 2000 }, 'expired', false, 'status_expired'],
    [{ ...base, upload_traffic: 600, download_traffic: 400 }, 'traffic_exhausted', false, 'status_traffic_exhausted'],
    [{ ...base, expired_at: now / 1000 + 3 * day + 5, upload_traffic: 950 }, 'expiring_soon', true, null],
    [{ ...base, upload_traffic: 900 }, 'traffic_warning', true, null],
    [{ ...base, transfer_enable: 0, upload_traffic: 5, expired_at: null }, 'active', true, null],
  ])('%j is %s', (user, status, canConnect, reason) => {
    const s = serviceStatus(user, now);
    expect([s.status, s.canConnect, s.blockedReason]).toEqual([status, canConnect, reason]);
  });

  it('words the alerts with the days left and the rounded percentage', () => {
    const t = (k: string) => `<${k}>`;
    const soon = serviceStatus({ ...base, expired_at: now / 1000 + 2 * day + 10 }, now);
    expect(serviceAlert(soon, t)).toMatchObject({ type: 'expiring_soon', message: '<alert_expiring_soon> 2 <days_left>', critical: false, action: 'alert_go_renew' });
    const warn = serviceStatus({ ...base, upload_traffic: 926 }, now);
    expect(serviceAlert(warn, t)).toMatchObject({ type: 'traffic_90', message: '<alert_traffic_90> 93%', action: 'alert_go_recharge' });
    expect(serviceAlert(serviceStatus({ banned: true }, now), t)).toMatchObject({ critical: true, action: null });
    expect(serviceAlert(serviceStatus(null, now), t)).toBeNull();
  });
});

describe('custom rules', () => {
  it('a MATCH rule with REJECT goes to the front of prepend; append goes last', () => {
    let r = addRule({ ...emptyRules(), prepend: ['DOMAIN,a.example,DIRECT'] }, ruleText('MATCH', 'ignored', 'REJECT'), 'prepend');
    r = addRule(r, ruleText('DOMAIN-SUFFIX', ' b.example ', 'Proxy'), 'append');
    expect(r.prepend).toEqual(['MATCH,REJECT', 'DOMAIN,a.example,DIRECT']);
    expect(r.append).toEqual(['DOMAIN-SUFFIX,b.example,Proxy']);
    expect(deleteRule(r, 'prepend', 0).prepend).toEqual(['DOMAIN,a.example,DIRECT']);
  });

  it('blocks a payload once', () => {
    const once = blockPayload(emptyRules(), 'ads.example');
    expect(blockPayload(once, 'ads.example').delete).toEqual(['ads.example']);
  });

  it('shows an active rule whose text equals a custom rule as that rule, whatever the core calls its type', () => {
    const custom = { prepend: ['DOMAIN-SUFFIX,google.com,Proxy'], append: ['MATCH,DIRECT'], delete: [] };
    const shown = withSources(
      [
        { type: 'DomainSuffix', payload: 'google.com', proxy: 'Proxy' },
        { type: 'IPCIDR', payload: '10.0.0.0/8', proxy: 'DIRECT' },
        { type: 'Match', payload: '', proxy: 'DIRECT' },
      ],
      custom,
    );
    expect(shown.map((r) => r.source)).toEqual([{ kind: 'prepend', index: 0 }, { kind: 'subscription' }, { kind: 'append', index: 0 }]);
    expect(filterRules(shown, 'ipcidr').map((r) => r.payload)).toEqual(['10.0.0.0/8']);
    expect(filterRules(shown, 'PROXY').length).toBe(1);
  });

  it('names the rule types by their label keys', () => {
    expect(['DOMAIN-SUFFIX', 'SRC-IP-CIDR', 'IP-CIDR6', 'MATCH'].map(ruleTypeLabel)).toEqual(['rule_type_domain_suffix', 'rule_type_src_ip', 'rule_type_ip_cidr6', 'rule_type_match']);
  });
});

describe('connections and traffic', () => {
  const c = (id: string, upload: number, download: number): ShownConnection => ({ id, upload, download, uploadRate: 0, downloadRate: 0, chains: ['Proxy'] });
  it('rates from the growth over the seconds passed; a closed connection keeps its final counts', () => {
    const first = nextConnections(new Map(), [c('a', 100, 1000)], 2);
    expect(first.active[0]).toMatchObject({ uploadRate: 0, downloadRate: 0 });
    const prev = new Map(first.active.map((x) => [x.id, x]));
    const second = nextConnections(prev, [c('a', 300, 900), c('b', 5, 5)], 4);
    expect(second.active[0]).toMatchObject({ uploadRate: 50, downloadRate: 0 });
    expect(second.active[1]).toMatchObject({ uploadRate: 0 });
    const third = nextConnections(new Map(second.active.map((x) => [x.id, x])), [], 0.1);
    expect(third.closed.map((x) => [x.id, x.upload, x.uploadRate])).toEqual([
      ['a', 300, 0],
      ['b', 5, 0],
    ]);
  });

  it('counts only proxied connections, from their second sighting, never below zero', () => {
    const counter = new ProxyCounter();
    const list = (a: number, b: number) => [
      { id: 'p', chains: ['Proxy', 'hk-1'], upload: a, download: a },
      { id: 'd', chains: ['direct'], upload: b, download: b },
      { id: 'e', chains: [], upload: b, download: b },
    ];
    expect(counter.growth(list(100, 100))).toEqual({ upload: 0, download: 0 });
    expect(counter.growth(list(400, 900))).toEqual({ upload: 300, download: 300 });
    expect(counter.growth(list(50, 900))).toEqual({ upload: 0, download: 0 });
  });

  it('keeps 120 points and a decaying maximum', () => {
    let points = emptyPoints();
    for (let i = 0; i < 130; i++) points = pushPoint(points, { time: i, upload: i, download: 0 });
    expect(points).toHaveLength(120);
    expect(points[119].upload).toBe(129);
    expect(nextMaximum(100, 20, 30)).toBe(99);
    expect(nextMaximum(100, 20, 300)).toBe(300);
  });
});

describe('formatting', () => {
  it.each([
    ['192.168.10.20', '192.168.***.***'],
    ['2001:db8:85a3::8a2e', '2001:db8:****:****'],
    ['not-an-ip', 'not-an-ip'],
    [undefined, '...'],
  ])('masks %s', (ip, shown) => expect(maskIp(ip)).toBe(shown));

  it('formats times, sizes and rates', () => {
    expect([59, 61, 3599, 3600, 3725].map(formatDuration)).toEqual(['0:59', '1:01', '59:59', '1:00:00', '1:02:05']);
    expect([0, NaN, 1023, 1024, 1536, 1048576 * 2.5, 1024 ** 4].map(formatBytes)).toEqual(['0 B', '0 B', '1023 B', '1 KB', '1.5 KB', '2.5 MB', '1 TB']);
    expect([99, 1024, 1536, 1048576 * 3].map(formatRate)).toEqual(['99 B/s', '1.0 KB/s', '1.5 KB/s', '3.0 MB/s']);
  });
});

describe('map and support', () => {
  it('keeps the zoom in range and jumps only small flights', () => {
    expect([1, 11, NaN, 5].map(clampZoom)).toEqual([2, 10, 4, 5]);
    expect(isSmallFlight({ zoom: 4, center: [0, 0] }, { zoom: 4.4, center: [0.5, 0.4] })).toBe(true);
    expect(isSmallFlight({ zoom: 4, center: [0, 0] }, { zoom: 7, center: [0, 0] })).toBe(false);
    expect(interpolate({ zoom: 4, center: [0, 0] }, { zoom: 8, center: [10, 20] }, 0.5)).toEqual({ zoom: 6, center: [5, 10] });
    expect([mapTarget('jp', 'US'), mapTarget('auto', 'us'), mapTarget(undefined, undefined)]).toEqual(['JP', 'US', null]);
  });

  it('builds the chat address from the site configuration', () => {
    const user = { email: 'a@b.example', uuid: 'u-1' };
    expect(buildChatUrl({}, user)).toBeNull();
    expect(buildChatUrl({ crispId: 'https://chat.example/c?x=1' }, user)).toBe('https://chat.example/c?x=1&email=a%40b.example&uuid=u-1');
    expect(buildChatUrl({ crispId: 'https://chat.example/c' }, null)).toBe('https://chat.example/c');
    expect(buildChatUrl({ crispId: 'site-123' }, user)).toBe('https://go.crisp.chat/chat/embed/?website_id=site-123&user_email=a%40b.example&user_nickname=u-1');
  });

  it.each([
    [{ crispId: 'site-123' }, { email: 'a@b.example' }, 'https://go.crisp.chat/chat/embed/?website_id=site-123&user_email=a%40b.example'],
    [{ crispId: 'site-123' }, undefined, 'https://go.crisp.chat/chat/embed/?website_id=site-123'],
    [{ crispId: 'https://chat.example/c' }, { uuid: 'u-1' }, 'https://chat.example/c?uuid=u-1'],
    [{}, { email: 'a@b.example' }, supportFallbackUrl()],
    [null, undefined, supportFallbackUrl()],
  ] as [OssConfig | null, { email?: string; uuid?: string } | undefined, string][])(
    'the site configuration hands out the chat address (%j, %j)',
    (config, user, address) => {
      const wrapper = ({ children }: { children: ReactNode }) => <OssConfigProvider initial={config}>{children}</OssConfigProvider>;
      const { result } = renderHook(() => useOssConfig(), { wrapper });
      expect(result.current.buildChatUrl(user)).toBe(address);
      expect(address).toMatch(/^https:\/\//);
    },
  );
});
