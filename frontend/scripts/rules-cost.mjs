#!/usr/bin/env node
// Where the time of the rules panel's read goes with a large subscription:
// the core's GET /rules reply on its own, get_rule_stats (the same request
// and reading, a reply of a few bytes), then the program's get_rules command
// (the request, its reading and the program's reply of every rule), against
// the test world.
//
//   node scripts/rules-cost.mjs [rules=50000] [rounds=3]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startTestWorld } from './test-world.mjs';

const count = Number(process.argv[2] ?? 50_000);
const rounds = Number(process.argv[3] ?? 3);

function subscription() {
  const names = ['Japan 01', 'Hong Kong 01'];
  return [
    'mixed-port: 7890',
    'mode: rule',
    'proxies:',
    ...names.map((n) => `  - {name: "${n}", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}`),
    'proxy-groups:',
    `  - {name: Proxy, type: select, proxies: [${names.map((n) => `"${n}"`).join(', ')}]}`,
    'rules:',
    ...Array.from({ length: count }, (_, i) => `  - DOMAIN-SUFFIX,site${i}.example,Proxy`),
    '  - MATCH,DIRECT',
    '',
  ].join('\n');
}

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      const f = findFile(p, name);
      if (f) return f;
    } else if (e.name === name) return p;
  }
  return null;
}

function get(url, secret) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    http
      .get(url, { headers: secret ? { Authorization: `Bearer ${secret}` } : {} }, (res) => {
        let size = 0;
        res.on('data', (c) => (size += c.length));
        res.on('end', () => resolve({ status: res.statusCode, size, ms: performance.now() - started }));
      })
      .on('error', reject);
  });
}

const world = await startTestWorld({ subscription: subscription(), env: { STANDIN_CORE_NO_GEODATA_CHECK: '1' }, startTimeoutMs: 120_000 });
try {
  const step = async (name, args) => {
    const t = performance.now();
    const r = await world.invoke(name, args);
    const ms = performance.now() - t;
    if (r.status !== 200) throw new Error(`${name}: ${r.status} ${r.body.slice(0, 300)}`);
    return { ms, body: r.body };
  };
  await step('init_oss_config');
  await step('login', world.panel.account);
  console.log('fetch_and_save_subscription ms', (await step('fetch_and_save_subscription')).ms.toFixed(0));
  console.log('start_core ms', (await step('start_core')).ms.toFixed(0));
  await step('wait_api_ready', { timeoutMs: 60_000 });
  const runtime = findFile(world.work, 'runtime.yaml');
  const text = fs.readFileSync(runtime, 'utf8');
  const port = /external-controller:\s*['"]?[\d.]+:(\d+)/.exec(text)?.[1];
  const secret = /^secret:\s*['"]?([^'"\n]*)/m.exec(text)?.[1];
  for (let i = 0; i < rounds; i++) {
    const core = await get(`http://127.0.0.1:${port}/rules`, secret);
    const cmd = await step('get_rules');
    const t = performance.now();
    const list = JSON.parse(cmd.body);
    const parseMs = performance.now() - t;
    // the same request and reading with a reply of a few bytes
    const stats = await step('get_rule_stats');
    console.log(
      `round ${i + 1}: get_rule_stats ${stats.ms.toFixed(0)} ms; core GET /rules ${core.ms.toFixed(0)} ms (${(core.size / 1e6).toFixed(2)} MB); ` +
        `get_rules ${cmd.ms.toFixed(0)} ms (${(cmd.body.length / 1e6).toFixed(2)} MB, ${list.length} rules); page-side JSON.parse ${parseMs.toFixed(0)} ms`,
    );
  }
  const save = await step('save_custom_rules', { rules: { prepend: ['DOMAIN-SUFFIX,custom-rule.example,REJECT'], append: [], delete: [] } });
  const reloads = world.core.requests().filter((r) => r.method === 'PUT' && r.path === '/configs');
  console.log(`save_custom_rules ${save.ms.toFixed(0)} ms (regenerates the configuration, the core reloads it; ${reloads.length} reload)`);
  const after = await step('get_rules');
  console.log(`get_rules after the save ${after.ms.toFixed(0)} ms, first ${JSON.stringify(JSON.parse(after.body)[0])}`);
} finally {
  await world.stop();
}
