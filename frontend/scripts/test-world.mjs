#!/usr/bin/env node
// The browser tests' world: the program headless with its loopback bridge,
// the stand-in core beside it as its core, and a small server for the
// front end's production build. The page is served from this server's own
// origin; the server passes /invoke and /events on to the bridge, so the
// page's requests are same-origin and the bridge sees its own origin.
//
//   node scripts/test-world.mjs [PATH-TO-Trovadex [PATH-TO-standin_core]]
// prints the page address (with the token) and runs until interrupted.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontendDir = path.resolve(here, '..');
const repoDir = path.resolve(frontendDir, '..');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
};

function firstExisting(candidates) {
  return candidates.find((p) => p && fs.existsSync(p));
}

export function findBinaries(program, standin) {
  const builds = ['asan', 'release', 'debug'];
  const found = {
    program: firstExisting([program, process.env.TROVADEX_BIN, ...builds.map((b) => path.join(repoDir, 'build', b, 'src', 'Trovadex'))]),
    standin: firstExisting([standin, process.env.STANDIN_CORE, ...builds.map((b) => path.join(repoDir, 'build', b, 'tests', 'standins', 'standin_core'))]),
  };
  if (!found.program) throw new Error('Trovadex not found: pass its path or set TROVADEX_BIN');
  if (!found.standin) throw new Error('standin_core not found: pass its path or set STANDIN_CORE');
  return { program: path.resolve(found.program), standin: path.resolve(found.standin) };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function readBridgeLine(child, timeoutMs) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`no bridge line within ${timeoutMs} ms\n${err}`)), timeoutMs);
    child.stderr.on('data', (d) => {
      err += d;
      if (err.length > 65536) err = err.slice(-32768);
    });
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      const [word, url, token] = out.slice(0, nl).trim().split(/\s+/);
      if (word !== 'bridge' || !url || !token) reject(new Error(`unexpected first line: ${out}`));
      else resolve({ url, token });
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program exited early (${code})\n${err}`));
    });
  });
}

async function bridgeInvoke(bridge, name, args) {
  const res = await fetch(`${bridge.url}/invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${bridge.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  return { status: res.status, body: await res.text() };
}

function serveFile(dist, urlPath, res) {
  let rel = decodeURIComponent(urlPath.split('?')[0]);
  if (rel === '/' || rel === '') rel = '/index.html';
  const file = path.normalize(path.join(dist, rel));
  if (!file.startsWith(dist + path.sep)) {
    res.writeHead(403).end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': contentTypes[path.extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(data);
  });
}

// Passes one request on to the bridge. Only pages of this server's own
// origin get through; the bridge is shown its own origin for them.
function forward(bridge, ownOrigin, req, res) {
  const origin = req.headers.origin;
  if (origin !== undefined && origin !== ownOrigin) {
    res.writeHead(403, { 'Content-Type': 'application/json' }).end('"forbidden origin"');
    return;
  }
  const target = new URL(req.url, bridge.url);
  const headers = { ...req.headers, host: target.host };
  if (origin !== undefined) headers.origin = new URL(bridge.url).origin;
  delete headers.referer;
  const upstream = http.request(target, { method: req.method, headers }, (up) => {
    res.writeHead(up.statusCode ?? 502, up.headers);
    up.pipe(res);
  });
  upstream.on('error', (e) => {
    if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(`bridge unreachable: ${e.message}`));
  });
  req.pipe(upstream);
  res.on('close', () => upstream.destroy());
}

export async function startTestWorld(options = {}) {
  const { program, standin } = findBinaries(options.program, options.standin);
  const dist = path.resolve(options.dist ?? path.join(frontendDir, 'dist'));
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no production build in ${dist}; run npm run build`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovadex-world-'));
  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  // The program looks for its core beside itself, so both go in one folder.
  try {
    fs.linkSync(program, path.join(app, 'Trovadex'));
  } catch {
    fs.copyFileSync(program, path.join(app, 'Trovadex'));
    fs.chmodSync(path.join(app, 'Trovadex'), 0o755);
  }
  fs.symlinkSync(standin, path.join(app, 'mihomo'));
  const root = path.join(work, 'home');
  for (const d of ['config', 'cache', 'data', 'standin']) fs.mkdirSync(path.join(root, d), { recursive: true });

  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_DATA_HOME: path.join(root, 'data'),
    STANDIN_CORE_STATE_DIR: path.join(root, 'standin'),
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    ...options.env,
  };
  const child = spawn(path.join(app, 'Trovadex'), ['--headless', '--bridge', '127.0.0.1:0'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stopChild = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  };

  let server;
  try {
    const bridge = await readBridgeLine(child, options.startTimeoutMs ?? 30_000);
    // Ports of our own, so parallel runs never meet on the defaults.
    const patch = await bridgeInvoke(bridge, 'patch_settings', {
      patch: { proxy: { mixed_port: await freePort(), controller_port: await freePort() } },
    });
    if (patch.status !== 200) throw new Error(`patch_settings: ${patch.status} ${patch.body}`);

    let ownOrigin = '';
    server = http.createServer((req, res) => {
      if (req.url.startsWith('/invoke/') || req.url.startsWith('/events')) forward(bridge, ownOrigin, req, res);
      else if (req.method === 'GET' || req.method === 'HEAD') serveFile(dist, req.url, res);
      else res.writeHead(405).end();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    ownOrigin = `http://127.0.0.1:${server.address().port}`;

    let stopped = false;
    return {
      origin: ownOrigin,
      pageUrl: `${ownOrigin}/?token=${bridge.token}`,
      bridgeUrl: bridge.url,
      token: bridge.token,
      work,
      invoke: (name, args) => bridgeInvoke(bridge, name, args),
      async stop() {
        if (stopped) return;
        stopped = true;
        server.closeAllConnections?.();
        await new Promise((resolve) => server.close(() => resolve()));
        const exited = new Promise((resolve) => child.once('exit', resolve));
        stopChild();
        const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(killer);
        fs.rmSync(work, { recursive: true, force: true });
      },
    };
  } catch (e) {
    server?.close();
    stopChild();
    fs.rmSync(work, { recursive: true, force: true });
    throw e;
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const world = await startTestWorld({ program: process.argv[2], standin: process.argv[3] });
  console.log(world.pageUrl);
  const end = () => world.stop().then(() => process.exit(0));
  process.on('SIGINT', end);
  process.on('SIGTERM', end);
}
