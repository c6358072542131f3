#!/usr/bin/env node
// Size of the production build and the first paint in headless Chromium.
//   npm run build && node scripts/perf.mjs [--runs N]
// The page is served on loopback without a back end, so it paints its
// loading view and runs the start flow against failing calls; the figures
// are about the page itself, not the back end's answers.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '..', 'dist');
const runsArg = process.argv.indexOf('--runs');
const runs = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 7;
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const args = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

if (!fs.existsSync(path.join(dist, 'index.html'))) {
  console.error('no production build: run npm run build first');
  process.exit(1);
}

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? files(p) : [p];
  });
}

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
const rows = files(dist).map((f) => {
  const data = fs.readFileSync(f);
  return {
    file: path.relative(dist, f),
    raw: data.length,
    gzip: zlib.gzipSync(data, { level: 9 }).length,
    brotli: zlib.brotliCompressSync(data, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
}).sort((a, b) => b.raw - a.raw);
const total = rows.reduce((t, r) => ({ raw: t.raw + r.raw, gzip: t.gzip + r.gzip, brotli: t.brotli + r.brotli }), { raw: 0, gzip: 0, brotli: 0 });
// What the start page loads before its first frame: the entry module and the style sheet.
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const initial = rows.filter((r) => r.file === 'index.html' || html.includes(`/${r.file}`));
const initialTotal = initial.reduce((t, r) => ({ raw: t.raw + r.raw, brotli: t.brotli + r.brotli }), { raw: 0, brotli: 0 });

console.log('Production build (dist/):');
for (const r of rows) console.log(`  ${r.file.padEnd(34)} ${kb(r.raw).padStart(11)}  gzip ${kb(r.gzip).padStart(10)}  brotli ${kb(r.brotli).padStart(10)}`);
console.log(`  ${'total'.padEnd(34)} ${kb(total.raw).padStart(11)}  gzip ${kb(total.gzip).padStart(10)}  brotli ${kb(total.brotli).padStart(10)}`);
console.log(`  loaded by the start page: ${kb(initialTotal.raw)} (brotli ${kb(initialTotal.brotli)})`);

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json' };
const server = http.createServer((req, res) => {
  const rel = req.url.split('?')[0] === '/' ? '/index.html' : req.url.split('?')[0];
  const file = path.normalize(path.join(dist, rel));
  if (!file.startsWith(dist) || !fs.existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

const samples = [];
for (let i = 0; i < runs; i++) {
  // a fresh profile each time: a cold start of the page, as the window opens it
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovadex-perf-'));
  const context = await chromium.launchPersistentContext(dir, { executablePath: chromiumPath, headless: true, args, viewport: { width: 1100, height: 720 } });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url);
  await page.locator('[data-current-view]').waitFor();
  const t = await page.evaluate(() => {
    const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
    const nav = performance.getEntriesByType('navigation')[0];
    return {
      firstPaint: paint['first-paint'],
      firstContentfulPaint: paint['first-contentful-paint'],
      domContentLoaded: nav.domContentLoadedEventEnd,
      frameShown: performance.now(),
    };
  });
  samples.push(t);
  await context.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
server.close();

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const ms = (n) => `${n.toFixed(1)} ms`;
console.log(`\nHeadless Chromium (${runs} cold runs, median; first run included):`);
for (const key of ['firstPaint', 'firstContentfulPaint', 'domContentLoaded']) {
  console.log(`  ${key.padEnd(22)} ${ms(median(samples.map((s) => s[key])))}  (min ${ms(Math.min(...samples.map((s) => s[key])))}, max ${ms(Math.max(...samples.map((s) => s[key])))})`);
}
console.log(`  ${'frame rendered by'.padEnd(22)} ${ms(median(samples.map((s) => s.frameShown)))} (upper bound: measured after the view appeared)`);
