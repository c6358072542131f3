#!/usr/bin/env node
// The public-IP echo services and the connectivity check, on loopback. Each
// service is played under a path that starts with its own host name and
// answers in that service's own form with the caller's address, as the real
// one answers a caller from a reserved range (loopback is one):
//
//   /vv.video.qq.com/checktime?otype=json   QZOutputJson={...,"ip":A,...};
//   /myip.ipip.net/                         当前 IP：A  来自于：...
//   /api.ipify.org/?format=json             {"ip":A}
//   /ifconfig.me/ip                         A
//   /ip-api.com/json                        {"status":"fail","message":"reserved range","query":A}
//   /ipwho.is/                              {"ip":A,"success":false,"message":"Reserved range"}
//   /ipinfo.io/json                         {"ip":A,"bogon":true}
//   /httpbin.org/ip                         {"origin":A}
//   /icanhazip.com/                         A and a line feed
//   /ipapi.co/json                          {"ip":A,"error":true,"reason":"Reserved IP Address",...}
//   /www.gstatic.com/generate_204           204, no body
//
// Anything else is 404. Every request is recorded (method, path, the
// caller's address).
//
//   node ip_echo.mjs   prints "listening http://127.0.0.1:PORT" and serves until interrupted
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The address as the services write it: an IPv4 caller without its
// IPv4-mapped IPv6 form.
function callerAddress(req) {
  const address = req.socket.remoteAddress ?? '';
  return address.startsWith('::ffff:') ? address.slice(7) : address;
}

const json = (value) => ({ type: 'application/json', body: JSON.stringify(value) });
const text = (body) => ({ type: 'text/plain; charset=utf-8', body });

// path (without the query) -> the answer to a caller at address `a`
const services = {
  '/vv.video.qq.com/checktime': (a) =>
    text(`QZOutputJson=${JSON.stringify({ s: 'o', t: Math.floor(Date.now() / 1000), ip: a, pos: '---', rand: 'standin' })};`),
  '/myip.ipip.net/': (a) => text(`当前 IP：${a}  来自于：局域网 局域网\n`),
  '/api.ipify.org/': (a) => json({ ip: a }),
  '/ifconfig.me/ip': (a) => text(a),
  '/ip-api.com/json': (a) => json({ status: 'fail', message: 'reserved range', query: a }),
  '/ipwho.is/': (a) => json({ ip: a, success: false, message: 'Reserved range' }),
  '/ipinfo.io/json': (a) => json({ ip: a, bogon: true }),
  '/httpbin.org/ip': (a) => ({ type: 'application/json', body: `${JSON.stringify({ origin: a }, null, 2)}\n` }),
  '/icanhazip.com/': (a) => text(`${a}\n`),
  '/ipapi.co/json': (a) => json({ ip: a, error: true, reason: 'Reserved IP Address', reserved: true, version: 'IPv4' }),
};

// The URLs the program is given: the direct services and those asked
// through the proxy, in the order of the program's own lists.
export function ipEchoUrls(base) {
  return {
    real: [
      `${base}/vv.video.qq.com/checktime?otype=json`,
      `${base}/myip.ipip.net/`,
      `${base}/api.ipify.org/?format=json`,
      `${base}/ifconfig.me/ip`,
      `${base}/ip-api.com/json`,
      `${base}/ipwho.is/`,
      `${base}/ipinfo.io/json`,
    ],
    proxy: [
      `${base}/httpbin.org/ip`,
      `${base}/icanhazip.com/`,
      `${base}/ipwho.is/`,
      `${base}/api.ipify.org/?format=json`,
      `${base}/ifconfig.me/ip`,
      `${base}/ipinfo.io/json`,
      `${base}/ipapi.co/json`,
    ],
    probe: `${base}/www.gstatic.com/generate_204`,
  };
}

export async function startIpEcho() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const address = callerAddress(req);
    const pathOnly = (req.url ?? '/').split('?')[0];
    requests.push({ method: req.method, path: req.url, from: address });
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    if (pathOnly === '/www.gstatic.com/generate_204') {
      res.writeHead(204, { 'Content-Length': '0' }).end();
      return;
    }
    const service = services[pathOnly];
    if (!service) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const { type, body } = service(address);
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    ...ipEchoUrls(url),
    requests: () => requests.slice(),
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const echo = await startIpEcho();
  console.log(`listening ${echo.url}`);
  const end = () => echo.stop().then(() => process.exit(0));
  process.on('SIGINT', end);
  process.on('SIGTERM', end);
}
