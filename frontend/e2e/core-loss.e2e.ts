import fs from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { freePort, startTestWorld } from '../scripts/test-world.mjs';
import { closeStartNotice, openSession, screenshotDir, signIn, type Session } from './browser';
import { fastTiming, type World } from './world';

// A core that dies under a connected page, walked in order by one signed-in
// page: the program brings it back three times, then gives up, and the page
// says so and starts one afresh on the next connect.
function subscription(): string {
  return [
    `mixed-port: ${freePort()}`,
    'mode: rule',
    'proxies:',
    '  - {name: "Japan 01", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}',
    '  - {name: "Hong Kong 01", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}',
    'proxy-groups:',
    '  - {name: Proxy, type: select, proxies: ["Japan 01", "Hong Kong 01"]}',
    'rules:',
    '  - MATCH,Proxy',
    '',
  ].join('\n');
}

// The IP lookups and the readiness probe answer at once, so the road the
// test watches is the core's own.
const stubs: Record<string, unknown> = {
  verify_proxy_ready: true,
  get_real_ip: { ip: '203.0.113.9', country: 'China', countryCode: 'CN' },
  clear_ip_cache: null,
  get_proxy_ip: { ip: '198.51.100.7', country: 'Japan', countryCode: 'JP' },
};

let world: World;
let session: Session;
let page: Page;
const invoked: string[] = [];

const card = () => page.getByTestId('connection-card');
const shot = (name: string) => page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
// The process the program last ran as its core, from the stand-in's record of
// its invocations (the configuration checks, "-t", end by themselves).
const corePid = (): number => {
  const runs = fs
    .readFileSync(path.join(world.work, 'main', 'home', 'standin', 'invocations.jsonl'), 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l) as { argv: string[]; pid: number })
    .filter((r) => !r.argv.includes('-t'));
  return runs[runs.length - 1].pid;
};
const coreRunning = async () => JSON.parse((await world.invoke('get_core_status')).body).running as boolean;
// Every state the connection card has shown since the page was opened.
const cardStates = () => page.evaluate(() => (window as unknown as { __cardStates: string[] }).__cardStates.slice());

async function killCore(): Promise<number> {
  const pid = corePid();
  process.kill(pid, 'SIGKILL');
  return pid;
}

beforeAll(async () => {
  world = await startTestWorld({ subscription: subscription() });
  fs.mkdirSync(screenshotDir, { recursive: true });
  session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en', 'Trovadex-theme-index': '0' } });
  page = session.page;
  for (const [name, value] of Object.entries(stubs)) {
    await page.route(`**/invoke/${name}`, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) }));
  }
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/invoke/')) invoked.push(decodeURIComponent(p.slice('/invoke/'.length)));
  });
  await page.addInitScript(() => {
    const states: string[] = [];
    (window as unknown as { __cardStates: string[] }).__cardStates = states;
    new MutationObserver(() => {
      const state = document.querySelector('[data-testid="connection-card"]')?.getAttribute('data-state');
      if (state && states[states.length - 1] !== state) states.push(state);
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
  });
}, 120_000);

afterAll(async () => {
  await session?.close();
  await world?.stop();
});

describe('a core that dies while connected', () => {
  it('signs in and connects', async () => {
    await page.goto(world.pageUrl);
    await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
    await signIn(page, world.panel.account.email, world.panel.account.password);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    await closeStartNotice(page);
    await page.getByTestId('country-list').locator('[data-country="JP"]').waitFor({ timeout: 60_000 });
    await expect.poll(coreRunning, { timeout: 60_000 }).toBe(true);
    await page.getByTestId('connect').click();
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    expect(await page.getByTestId('protection').textContent()).toBe('Protected');
    expect(world.systemProxy('mode')).toBe("'manual'");
  }, 180_000);

  it('is back within seconds, three times, with the page protected again', async () => {
    for (let kill = 1; kill <= 3; kill++) {
      const seen = (await cardStates()).length;
      const dead = await killCore();
      // a new core, its controller answering, and the page back to connected
      await expect.poll(() => corePid() !== dead && fs.existsSync(`/proc/${corePid()}`), { timeout: 60_000 }).toBe(true);
      await expect.poll(coreRunning, { timeout: 60_000 }).toBe(true);
      await expect.poll(async () => (await cardStates()).slice(seen), { timeout: 60_000 }).toEqual(['reconnecting', 'connected']);
      expect(await page.getByTestId('protection').textContent()).toBe('Protected');
      expect(world.systemProxy('mode')).toBe("'manual'");
    }
    // the page itself started no core
    expect(invoked.filter((n) => n === 'start_core' || n === 'restart_core')).toEqual(['start_core']);
    await shot('core-back-en-theme0');
  }, 240_000);

  it('past the restart limit the page leaves "Protected", the system proxy is off, and Connect starts a core afresh', async () => {
    const seen = (await cardStates()).length;
    const dead = await killCore();
    // the crash and the refused restart come at once: the page may show
    // "reconnecting" for a moment or not at all
    await expect.poll(async () => (await cardStates()).slice(seen).at(-1), { timeout: 60_000 }).toBe('disconnected');
    expect((await cardStates()).slice(seen)).not.toContain('connected');
    expect(await page.getByTestId('protection').textContent()).toBe('Unprotected');
    await expect.poll(() => world.systemProxy('mode')).toBe("'none'");
    // the back end no longer calls the dead core running
    expect(await coreRunning()).toBe(false);
    expect(corePid()).toBe(dead);
    await shot('core-lost-en-theme0');

    const starts = invoked.filter((n) => n === 'start_core').length;
    await page.getByTestId('connect').click();
    await card().and(page.locator('[data-state="connected"]')).waitFor({ timeout: 60_000 });
    expect(invoked.filter((n) => n === 'start_core').length).toBe(starts + 1);
    expect(corePid()).not.toBe(dead);
    expect(await coreRunning()).toBe(true);
    expect(await page.getByTestId('protection').textContent()).toBe('Protected');
    // the road sets the system proxy after the start's own news turned the card
    await expect.poll(() => world.systemProxy('mode')).toBe("'manual'");
    await shot('core-started-afresh-en-theme0');
  }, 180_000);
});
