#!/usr/bin/env node
// The main screen's heavy paths in headless Chromium, against a back end in
// this script that answers the page's commands from fixed data:
//   - the first render of the main screen with stored credentials (the state
//     right after sign-in): from navigation to the country list drawn;
//   - 5,000 nodes and a burst of 5,000 "delay-result" events: the longest
//     main-thread task and the time until the last result is on screen;
//   - filtering 50,000 rules: from the keystroke to the new count drawn.
//   npm run build && node scripts/main-bench.mjs [--runs N]
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '..', 'dist');
const runsArg = process.argv.indexOf('--runs');
const runs = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 5;
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
if (!fs.existsSync(path.join(dist, 'index.html'))) {
  console.error('no production build: run npm run build first');
  process.exit(1);
}

const codes = ['HK', 'JP', 'SG', 'US', 'DE', 'GB', 'FR', 'NL', 'KR', 'TW'];
const nodeCount = 5000;
const nodes = Array.from({ length: nodeCount }, (_, i) => ({ name: `node-${i}`, protocol: ['ss', 'vmess', 'trojan'][i % 3], server: `n${i}.example`, port: 443, countryCode: codes[i % codes.length] }));
const grouped = {
  countries: codes.map((code) => ({ code, name: `Country ${code}`, flag: '' })),
  nodesByCountry: Object.fromEntries(codes.map((c) => [c, nodes.filter((n) => n.countryCode === c)])),
  totalCount: nodeCount,
  protocolStats: [{ protocol: 'ss', count: 1667 }, { protocol: 'vmess', count: 1667 }, { protocol: 'trojan', count: 1666 }],
};
const rules = Array.from({ length: 50_000 }, (_, i) => ({ type: 'DomainSuffix', payload: `site${i}.example`, proxy: i % 7 ? 'Proxy' : 'DIRECT', size: -1 }));
const delayOf = (i) => 20 + ((i * 37) % 900);

const streams = new Set();
let finishDelayTest = null;
const answers = {
  has_credentials: () => true,
  init_oss_config: () => ({ bestApi: 'http://127.0.0.1:9' }),
  get_user_info: () => ({ email: 'bench@example.test', transfer_enable: 1e12, upload_traffic: 0, download_traffic: 0, expired_at: null }),
  get_nodes_grouped_by_country: () => grouped,
  get_core_status: () => ({ running: true }),
  get_rules: () => rules,
  get_custom_rules: () => ({ prepend: [], append: [], delete: [] }),
  test_group_delay: () => ({}),
  // the results go out as one burst of events; the reply waits for the page
  test_all_delay: () =>
    new Promise((resolve) => {
      for (const res of streams) {
        let chunk = '';
        for (let i = 0; i < nodeCount; i++) chunk += `event: delay-result\ndata: ${JSON.stringify({ name: `node-${i}`, delay: delayOf(i) })}\n\n`;
        res.write(chunk);
      }
      finishDelayTest = () => resolve({ results: nodes.map((n, i) => ({ name: n.name, delay: delayOf(i) })), successCount: nodeCount, failedCount: 0 });
    }),
};

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json' };
const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    res.write(': open\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  if (url.pathname.startsWith('/invoke/')) {
    const name = decodeURIComponent(url.pathname.slice(8));
    req.resume();
    const answer = answers[name];
    if (!answer) return res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify(`${name}: not built yet`));
    const value = await answer();
    return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(value ?? null));
  }
  const rel = url.pathname === '/' ? '/index.html' : url.pathname;
  const file = path.normalize(path.join(dist, rel));
  if (!file.startsWith(dist) || !fs.existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const pageUrl = `http://127.0.0.1:${server.address().port}/?token=bench`;

const samples = { firstRender: [], burstApplied: [], burstLongestTask: [], filter: [], filterLongestTask: [] };
for (let run = 0; run < runs; run++) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovadex-bench-'));
  const context = await chromium.launchPersistentContext(dir, { executablePath: chromiumPath, headless: true, args, viewport: { width: 1100, height: 720 } });
  await context.addInitScript(() => {
    localStorage.setItem('Trovadex-language', 'en');
    const w = window;
    w.__marks = {};
    w.__tasks = [];
    new PerformanceObserver((l) => w.__tasks.push(...l.getEntries().map((e) => ({ start: e.startTime, duration: e.duration })))).observe({ type: 'longtask', buffered: true });
    new MutationObserver(() => {
      if (!w.__marks.list && document.querySelector('[data-country]')) w.__marks.list = performance.now();
      // every country row shows its best delay once the burst is merged
      const rows = document.querySelectorAll('[data-country]');
      if (!w.__marks.fastest && rows.length === 10 && [...rows].every((r) => r.querySelector('.delay'))) w.__marks.fastest = performance.now();
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('crash', () => console.error('page crashed'));
  page.on('pageerror', (e) => console.error('page error', e.message));
  await page.goto(pageUrl);
  await page.waitForFunction(() => window.__marks.list, undefined, { timeout: 60_000 });
  samples.firstRender.push(await page.evaluate(() => window.__marks.list));

  // the page starts the delay test half a second after the nodes arrive
  await page.waitForFunction(() => window.__marks.fastest, undefined, { timeout: 60_000 });
  const burst = await page.evaluate(() => {
    const sent = performance.getEntriesByType('resource').find((e) => e.name.includes('/invoke/test_all_delay'));
    const start = sent ? sent.startTime : 0;
    const longest = Math.max(0, ...window.__tasks.filter((t) => t.start >= start).map((t) => t.duration));
    return { applied: window.__marks.fastest - start, longest };
  });
  samples.burstApplied.push(burst.applied);
  samples.burstLongestTask.push(burst.longest);
  finishDelayTest?.();

  await page.getByTestId('nav-rules').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="rule-count"]')?.textContent === '50,000', undefined, { timeout: 60_000 });
  for (const query of ['site4999', 'direct', 'site1', 'nothing-matches']) {
    const t = await page.evaluate(async (q) => {
      const input = document.querySelector('[data-testid="rule-search"]');
      const count = document.querySelector('[data-testid="rule-count"]');
      const before = count.textContent;
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const tasksBefore = window.__tasks.length;
      const start = performance.now();
      setter.call(input, q);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((resolve) => {
        const check = () => (count.textContent !== before ? resolve() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { ms: performance.now() - start, longest: Math.max(0, ...window.__tasks.slice(tasksBefore).map((x) => x.duration)) };
    }, query);
    samples.filter.push(t.ms);
    samples.filterLongestTask.push(t.longest);
    await page.evaluate(() => {
      const input = document.querySelector('[data-testid="rule-search"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="rule-count"]')?.textContent === '50,000');
  }
  await context.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
for (const res of streams) res.end();
server.close();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const row = (label, xs) => console.log(`  ${label.padEnd(48)} median ${median(xs).toFixed(1)} ms  (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`);
console.log(`Main screen in headless Chromium, ${runs} cold runs:`);
row('first render: navigation to the country list', samples.firstRender);
row('5,000 delay results: request to every country figure', samples.burstApplied);
row('5,000 delay results: longest main-thread task', samples.burstLongestTask);
row('filter 50,000 rules: keystroke to count drawn', samples.filter);
row('filter 50,000 rules: longest main-thread task', samples.filterLongestTask);
