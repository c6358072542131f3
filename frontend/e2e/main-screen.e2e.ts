import fs from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { freePort, startTestWorld } from '../scripts/test-world.mjs';
import { answersTo, closeStartNotice, entriesInView, holdAnswers, navLabelsCut, openSession, screenshotDir, signIn, wrappedLabels, type Session } from './browser';
import { fastTiming, type World } from './world';

// The main screen against the program with the stand-in core and panel: a
// subscription of six nodes of four protocols in three countries and 50,000
// rules, walked in order by one signed-in page.
const nodes = [
  ['Japan 01', 'ss'],
  ['Japan 02', 'trojan'],
  ['Hong Kong 01', 'ss'],
  ['Hong Kong 02', 'vmess'],
  ['Singapore 01', 'ss'],
  ['Singapore 02', 'hysteria2'],
] as const;
const ruleCount = 50_000;

// a port of its own, as the file's port wins over the settings: parallel runs never meet on it
const mixedPort = freePort();

function subscription(list: readonly (readonly [string, string])[] = nodes): string {
  const proxy = ([name, type]: readonly [string, string]) => {
    const extra = type === 'ss' ? 'cipher: aes-128-gcm, password: p' : type === 'vmess' ? 'uuid: 00000000-0000-4000-8000-000000000000, alterId: 0, cipher: auto' : 'password: p';
    return `  - {name: "${name}", type: ${type}, server: 127.0.0.1, port: 9, ${extra}}`;
  };
  const names = list.map(([n]) => `"${n}"`).join(', ');
  const rules = Array.from({ length: ruleCount }, (_, i) => `  - DOMAIN-SUFFIX,site${i}.example,Proxy`);
  return [
    `mixed-port: ${mixedPort}`,
    'mode: rule',
    'proxies:',
    ...list.map(proxy),
    'proxy-groups:',
    `  - {name: Proxy, type: select, proxies: [${names}, Auto]}`,
    `  - {name: Auto, type: url-test, url: "http://127.0.0.1:9/generate_204", interval: 300, proxies: [${names}]}`,
    'rules:',
    ...rules,
    '  - MATCH,DIRECT',
    '',
  ].join('\n');
}

let world: World;
let session: Session;
let page: Page;
const invoked: string[] = [];

// The IP lookups answer with the test's own addresses and countries, and the
// readiness probe as the test needs it, so the page's figures are known
// (the world's IP-echo stand-ins answer with loopback, which no country
// database places; the commands themselves run end to end against loopback
// peers in the program's own diagnostics test).
const stubs: Record<string, unknown> = {
  verify_proxy_ready: true,
  get_real_ip: { ip: '203.0.113.9', country: 'China', countryCode: 'CN', city: 'Beijing', isp: 'Example Net' },
  clear_ip_cache: null,
  get_proxy_ip: { ip: '198.51.100.7', country: 'Japan', countryCode: 'JP', city: 'Tokyo', isp: 'Example Exit' },
};

const shot = (name: string) => page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
const card = () => page.getByTestId('connection-card');
const coreRequests = (method: string, p: string) => world.core.requests().filter((r) => r.method === method && r.path === p);

beforeAll(async () => {
  // the core checks its configuration's GEOIP rules against the country
  // database the world puts beside the program, as an installed one has it
  world = await startTestWorld({ subscription: subscription() });
  fs.mkdirSync(screenshotDir, { recursive: true });
  // one node answers late, so the test runs long enough to see results arrive
  world.core.knobs({ delay_sleep: true, delays: { 'Japan 01': 40, 'Hong Kong 01': 150, 'Singapore 01': -1, '*': 260 } });
  session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en', 'Trovadex-theme-index': '0' } });
  page = session.page;
  for (const [name, value] of Object.entries(stubs)) {
    await page.route(`**/invoke/${name}`, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) }));
  }
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/invoke/')) invoked.push(decodeURIComponent(p.slice('/invoke/'.length)));
  });
}, 120_000);

afterAll(async () => {
  await session?.close();
  await world?.stop();
});

describe('the main screen', () => {
  it('signs in and lists the nodes by country, with delays arriving as events', async () => {
    const allDelays = answersTo(page, 'test_all_delay');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
    // two steps: the e-mail, then the password
    await signIn(page, world.panel.account.email, world.panel.account.password);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    // the panel's important notice comes first
    await closeStartNotice(page);
    // the subscription arrives after sign-in; the list follows
    const list = page.getByTestId('country-list');
    await list.locator('[data-country="JP"]').waitFor({ timeout: 60_000 });
    expect(await list.locator('[data-country]').evaluateAll((els) => els.map((e) => e.getAttribute('data-country')).sort())).toEqual(['HK', 'JP', 'SG']);
    // the page's own first test ends one way or the other; then a test of
    // the user's: the fast node's figure is shown while the whole test's
    // answer is held back from the page, so it came from the result events
    await expect.poll(() => allDelays.length, { timeout: 60_000 }).toBe(1);
    await expect.poll(async () => JSON.parse((await world.invoke('get_core_status')).body).running, { timeout: 60_000 }).toBe(true);
    world.core.knobs({ delay_sleep: true, delays: { 'Japan 01': 55, 'Hong Kong 01': 150, 'Singapore 01': -1, '*': 260 } });
    const release = await holdAnswers(page, 'test_all_delay');
    await expect.poll(() => page.getByTestId('test-latency').isEnabled()).toBe(true);
    await page.getByTestId('test-latency').click();
    await expect.poll(() => list.locator('[data-country="JP"] .delay').textContent(), { timeout: 60_000 }).toBe('55ms');
    expect(allDelays.length).toBe(1);
    release();
    await expect.poll(() => allDelays.length, { timeout: 60_000 }).toBe(2);
    await page.unroute('**/invoke/test_all_delay');
    expect(allDelays[1].status).toBe(200);
    await expect.poll(() => page.getByTestId('fastest-country').locator('.delay').textContent()).toBe('55ms');
    await list.locator('[data-country="SG"]').click();
    await expect.poll(() => list.locator('[data-node="Singapore 01"] .delay').textContent()).toBe('Timeout');
    await list.locator('[data-country="SG"]').click();
    expect(await page.getByTestId('protection').textContent()).toBe('Unprotected');
    // the page asks for the address on its own when the main screen comes up
    await expect.poll(() => page.getByTestId('real-ip').textContent()).toBe('203.0.***.***');
    await page.getByTestId('map').and(page.locator('[data-map-ready="true"]')).waitFor();
    await shot('main-disconnected-en-theme0');
  }, 180_000);

  it('finds a country by its shown name with all its nodes, and shows both similar node names whole', async () => {
    const list = page.getByTestId('country-list');
    const shownName = (await list.locator('[data-country="HK"] .country-name').textContent()) ?? '';
    expect(shownName).not.toBe('');
    await page.getByTestId('node-search').fill(shownName);
    await expect.poll(() => list.locator('[data-country]').evaluateAll((els) => els.map((e) => e.getAttribute('data-country')))).toEqual(['HK']);
    expect(await list.locator('[data-country="HK"] .node-count').textContent()).toBe('2');
    await list.locator('[data-country="HK"]').click();
    const names = list.locator('.node-row .node-name');
    await expect.poll(() => names.count()).toBe(2);
    // the rendered text is whole: nothing cut off across or down
    const rendered = await names.evaluateAll((els) =>
      els.map((e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight })),
    );
    expect(rendered).toEqual([
      { text: 'Hong Kong 01', cut: false },
      { text: 'Hong Kong 02', cut: false },
    ]);
    await shot('main-search-en-theme0');
    await list.locator('[data-country="HK"]').click();
    await page.getByTestId('node-search').fill('');
    await expect.poll(() => list.locator('[data-country]').count()).toBe(3);
  }, 60_000);

  it('shows "all" and the four protocols in every language, with no label wrapped or cut', async () => {
    const tabs = page.locator('.protocol-tabs');
    for (const language of ['en', 'zh-CN', 'zh-TW', 'jp', 'nl', 'de', 'fr', 'es', 'pt', 'ru']) {
      await page.getByTestId('nav-settings').click();
      const settings = page.getByTestId('panel-settings');
      // the settings' lists show several entries at once
      await settings.getByTestId('setting-theme').click();
      expect(await entriesInView(settings.getByTestId('theme-list'), '[data-theme-index]'), language).toBeGreaterThanOrEqual(5);
      await settings.getByTestId('setting-language').click();
      expect(await entriesInView(settings.getByTestId('language-list'), '[data-language]'), language).toBeGreaterThanOrEqual(5);
      if (language === 'en') await shot('settings-language-list-en-theme0');
      await page.locator(`[data-language="${language}"]`).click();
      await page.getByTestId('panel-close').click();
      await page.getByTestId('panel-settings').waitFor({ state: 'detached' });
      const chips = await tabs.evaluate((box) => {
        const outer = box.getBoundingClientRect();
        return [...box.querySelectorAll('.chip')].map((c) => {
          const r = c.getBoundingClientRect();
          return { text: c.textContent, inside: r.left >= outer.left && r.right <= outer.right && r.bottom <= outer.bottom && r.width > 0 };
        });
      });
      expect(chips[0].text, language).toMatch(/\S 6$/);
      expect(chips.slice(1).map((c) => c.text).sort()).toEqual(['HYSTERIA2 1', 'SS 3', 'TROJAN 1', 'VMESS 1']);
      expect(chips.filter((c) => !c.inside), language).toEqual([]);
      // the rest of the screen's labels fit in this language too
      // (the promotion card's sentence is no label, and may take two lines)
      expect.soft(await wrappedLabels(page, '.nav-item, .promo-card'), language).toEqual([]);
      expect.soft(await navLabelsCut(page), language).toEqual([]);
      await shot(`main-${language}-theme0`);
    }
    await page.getByTestId('nav-settings').click();
    await page.getByTestId('panel-settings').getByTestId('setting-language').click();
    await page.locator('[data-language="en"]').click();
    await page.getByTestId('panel-close').click();
  }, 120_000);

  it('a connect the back end refuses shows its reason, and the button is ready again', async () => {
    const knobs = { delay_sleep: true, delays: { 'Japan 01': 55, 'Hong Kong 01': 150, 'Singapore 01': -1, '*': 260 } };
    world.core.knobs({ ...knobs, fail: { 'PUT /proxies/Proxy': 500 } });
    try {
      await page.getByTestId('connect').click();
      await expect.poll(() => page.getByTestId('toast').allTextContents(), { timeout: 60_000 }).toContainEqual(expect.stringContaining('stand-in failure'));
      await card().and(page.locator('[data-state="disconnected"]')).waitFor();
      expect(await page.getByTestId('connect').isEnabled()).toBe(true);
      expect(await page.getByTestId('protection').textContent()).toBe('Unprotected');
      await shot('main-connect-refused-en-theme0');
    } finally {
      // the tests after this one connect for real
      world.core.knobs(knobs);
      await card().and(page.locator('[data-state="disconnected"]')).waitFor();
      for (const close of await page.locator('.toast-close').all()) await close.click();
    }
  }, 120_000);

  it('while connecting, the IP panel does not say protected', async () => {
    await page.unroute('**/invoke/verify_proxy_ready');
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    await page.route('**/invoke/verify_proxy_ready', async (route) => {
      await released;
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    });
    await page.getByTestId('connect').click();
    await card().and(page.locator('[data-state="connecting"]')).waitFor({ timeout: 60_000 });
    await expect.poll(() => page.getByTestId('ip-panel').locator('.ip-status-title').textContent()).toBe('Unprotected');
    expect(await page.getByTestId('connection-time').count()).toBe(0);
    await shot('main-connecting-en-theme0');
    release();
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    expect(await page.getByTestId('protection').textContent()).toBe('Protected');
    await page.unroute('**/invoke/verify_proxy_ready');
    await page.route('**/invoke/verify_proxy_ready', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
    await page.getByTestId('disconnect').click();
    await card().and(page.locator('[data-state="disconnected"]')).waitFor();
    await expect.poll(() => world.systemProxy('mode')).toBe("'none'");
  }, 120_000);

  it('connects: the command order, the node chosen in the core, the system proxy set, the traffic graph moving', async () => {
    const from = invoked.length;
    const puts = coreRequests('PUT', '/proxies/Proxy').length;
    await page.getByTestId('connect').click();
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    const road = invoked.slice(from).filter((n) => ['get_core_status', 'start_core', 'wait_api_ready', 'reload_config', 'get_proxy_groups', 'select_proxy', 'verify_proxy_ready', 'enable_system_proxy'].includes(n));
    // the core runs already (started when the nodes arrived), so the road skips its start
    expect(road).toEqual(['get_core_status', 'get_proxy_groups', 'select_proxy', 'verify_proxy_ready', 'enable_system_proxy']);
    const selected = coreRequests('PUT', '/proxies/Proxy').slice(puts);
    expect(selected.map((r) => JSON.parse(r.body))).toEqual([{ name: 'Auto' }]);
    expect(world.systemProxy('mode')).toBe("'manual'");
    expect(world.systemProxy('host', 'org.gnome.system.proxy.http')).toBe("'127.0.0.1'");
    const mixedPort = JSON.parse((await world.invoke('get_proxy_status')).body).mixedPort;
    expect(world.systemProxy('port', 'org.gnome.system.proxy.http')).toBe(String(mixedPort));
    expect(await page.getByTestId('protection').textContent()).toBe('Protected');
    // the exit IP's country stands in for the automatic choice
    await expect.poll(() => card().textContent()).toContain('Japan');
    expect(await page.getByTestId('exit-ip').textContent()).toBe('198.51.***.***');
    // the program's traffic events move the graph
    const chart = page.getByTestId('traffic-chart');
    const before = await chart.innerHTML();
    await expect.poll(() => page.getByTestId('traffic-down').textContent(), { timeout: 60_000 }).not.toBe('↓ 0 KB/s');
    // the figure may have moved before the first reading; the next event moves the graph again
    await expect.poll(() => chart.innerHTML(), { timeout: 60_000 }).not.toBe(before);
    // "Change server" and the rest on one line each
    expect(await wrappedLabels(page, '.nav-item, .promo-card')).toEqual([]);
    await shot('main-connected-en-theme0');
    await page.getByTestId('map').screenshot({ path: path.join(screenshotDir, 'map-connected-en-theme0.png') });
  }, 180_000);

  it('picks a node from the list, then disconnects and clears the system proxy', async () => {
    const puts = coreRequests('PUT', '/proxies/Proxy').length;
    const list = page.getByTestId('country-list');
    await list.locator('[data-country="HK"]').click();
    await list.locator('[data-node="Hong Kong 02"] .node-connect').click();
    await expect.poll(() => coreRequests('PUT', '/proxies/Proxy').slice(puts).map((r) => JSON.parse(r.body).name), { timeout: 60_000 }).toEqual(['Hong Kong 02']);
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    await expect.poll(() => card().locator('.card-title').textContent()).toBe('Hong Kong 02');
    expect(JSON.parse((await world.invoke('get_proxy_groups')).body).find((g: { name: string }) => g.name === 'Proxy').now).toBe('Hong Kong 02');

    await page.getByTestId('disconnect').click();
    await card().and(page.locator('[data-state="disconnected"]')).waitFor();
    await expect.poll(() => world.systemProxy('mode')).toBe("'none'");
    expect(await page.getByTestId('protection').textContent()).toBe('Unprotected');
  }, 120_000);

  it('lists 50,000 rules virtualised, filters them, and saves a custom rule the core then holds', async () => {
    const answers = answersTo(page, 'get_rules');
    await page.getByTestId('nav-rules').click();
    const panel = page.getByTestId('panel-rules');
    await expect.poll(() => answers.length, { timeout: 60_000 }).toBe(1);
    expect(answers[0].status).toBe(200);
    await expect.poll(() => panel.getByTestId('rule-count').textContent(), { timeout: 60_000 }).toBe('50,001');
    expect(await panel.locator('.rule-row').count()).toBeLessThan(80);
    await panel.getByTestId('rule-search').fill('site999.');
    await expect.poll(() => panel.getByTestId('rule-count').textContent()).toBe('1');
    await panel.getByTestId('rule-search').fill('site999');
    await expect.poll(() => panel.getByTestId('rule-count').textContent()).toBe('11');
    await panel.getByTestId('rule-search').fill('');

    const reloads = coreRequests('PUT', '/configs').length;
    await panel.getByTestId('add-rule').click();
    await panel.getByTestId('rule-content').fill('custom-rule.example');
    await panel.getByTestId('rule-policy').click();
    await panel.locator('[data-policy="REJECT"]').click();
    await panel.getByTestId('rule-save').click();
    await panel.getByTestId('rule-form').waitFor({ state: 'detached', timeout: 60_000 });
    // the program merged the rule into the configuration and had the core reload it
    await expect.poll(() => coreRequests('PUT', '/configs').length, { timeout: 60_000 }).toBeGreaterThan(reloads);
    const coreRules = JSON.parse((await world.invoke('get_rules')).body);
    expect(coreRules[0]).toMatchObject({ payload: 'custom-rule.example', proxy: 'REJECT' });
    expect(JSON.parse((await world.invoke('get_custom_rules')).body).prepend).toEqual(['DOMAIN-SUFFIX,custom-rule.example,REJECT']);
    const first = panel.locator('.rule-row').first();
    await expect.poll(() => first.getAttribute('data-source')).toBe('prepend');
    await expect.poll(() => panel.getByTestId('rule-count').textContent()).toBe('50,002');
    // the subscription's rules alone, the custom one not among them
    expect(await panel.getByTestId('rule-count-subscription').textContent()).toBe('50,001');
    await shot('rules-en-theme0');
    await page.getByTestId('panel-close').click();
  }, 180_000);

  it('closes a connection from the connections view', async () => {
    const meta = (host: string, ip: string) => ({ network: 'tcp', type: 'HTTP', sourceIP: '127.0.0.1', destinationIP: ip, sourcePort: '50000', destinationPort: '443', host, dnsMode: 'normal', processPath: '' });
    const connection = (id: string, host: string, ip: string, bytes: number) => ({ id, metadata: meta(host, ip), upload: bytes, download: bytes * 2, start: '2026-01-01T00:00:00Z', chains: ['Hong Kong 02', 'Proxy'], rule: 'Match', rulePayload: '' });
    world.core.knobs({ connections: [connection('conn-a', 'a.example', '192.0.2.1', 1000), connection('conn-b', 'b.example', '192.0.2.2', 5000)] });
    await page.getByTestId('nav-kill_switch').click();
    const panel = page.getByTestId('panel-connections');
    await expect.poll(() => panel.locator('[data-connection-id]').count(), { timeout: 30_000 }).toBe(2);
    // the larger connection first, chains from the outside in
    expect(await panel.locator('[data-connection-id]').first().getAttribute('data-connection-id')).toBe('conn-b');
    expect(await panel.locator('[data-connection-id="conn-a"]').textContent()).toContain('Proxy → Hong Kong 02');
    await panel.locator('[data-connection-id="conn-a"]').getByTestId('close-connection').click();
    await expect.poll(() => coreRequests('DELETE', '/connections/conn-a').length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => panel.locator('[data-connection-id]').count(), { timeout: 30_000 }).toBe(1);
    await panel.getByTestId('tab-closed').click();
    await expect.poll(() => panel.locator('[data-connection-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-connection-id')))).toEqual(['conn-a']);
    await page.getByTestId('panel-close').click();
  }, 120_000);

  it('switches language and theme in the settings panel; the screens in Chinese on a light theme', async () => {
    await page.getByTestId('nav-settings').click();
    const panel = page.getByTestId('panel-settings');
    await panel.getByTestId('account-card').getByText(world.panel.account.email).waitFor();
    await panel.getByTestId('setting-language').click();
    await panel.locator('[data-language="zh-CN"]').click();
    await panel.getByTestId('setting-theme').click();
    await panel.locator('[data-theme-index="15"]').click();
    expect(await page.evaluate(() => document.body.className)).toContain('theme-light');
    expect(await page.evaluate(() => localStorage.getItem('Trovadex-language'))).toBe('zh-CN');
    await panel.getByText('退出登录').waitFor();
    await shot('settings-zh-CN-theme15');
    await page.getByTestId('panel-close').click();
    await shot('main-disconnected-zh-CN-theme15');
    await page.getByTestId('nav-rules').click();
    await expect.poll(() => page.getByTestId('panel-rules').getByTestId('rule-count').textContent(), { timeout: 60_000 }).toBe('50,002');
    await shot('rules-zh-CN-theme15');
    await page.getByTestId('panel-close').click();
    await page.getByTestId('connect').click();
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    await expect.poll(() => page.getByTestId('protection').textContent()).toBe('已受保护');
    await shot('main-connected-zh-CN-theme15');
    await page.getByTestId('map').screenshot({ path: path.join(screenshotDir, 'map-connected-zh-CN-theme15.png') });
    await page.getByTestId('disconnect').click();
    await expect.poll(() => world.systemProxy('mode')).toBe("'none'");
  }, 180_000);

  it('connects to a node that "update_nodes" brought while connected', async () => {
    const puts = coreRequests('PUT', '/proxies/Proxy').length;
    await page.getByTestId('connect').click();
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    world.panel.subscription(subscription([...nodes, ['Korea 01', 'ss']]));
    await page.getByTestId('update-nodes').click();
    const list = page.getByTestId('country-list');
    await list.locator('[data-country="KR"]').click({ timeout: 60_000 });
    await list.locator('[data-node="Korea 01"] .node-connect').click();
    await card().and(page.locator('[data-state="connected"]')).locator('.card-title', { hasText: 'Korea 01' }).waitFor({ timeout: 60_000 });
    // the core read the new subscription before the node was chosen in it
    expect(coreRequests('PUT', '/proxies/Proxy').slice(puts).map((r) => JSON.parse(r.body).name)).toEqual(['Auto', 'Korea 01']);
    expect(JSON.parse((await world.invoke('get_proxy_groups')).body).find((g: { name: string }) => g.name === 'Proxy').now).toBe('Korea 01');
    expect(await page.getByTestId('toast').count()).toBe(0);
    await page.getByTestId('disconnect').click();
    await expect.poll(() => world.systemProxy('mode')).toBe("'none'");
  }, 180_000);
});
