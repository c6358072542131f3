import { decodeBody, HandlerSet, type EventHandler, type Transport } from './types';

export interface LoopbackOptions {
  base: string; // e.g. http://127.0.0.1:40123, no trailing slash
  token: string;
  fetch?: typeof fetch;
  EventSource?: typeof EventSource;
}

// The loopback bridge of headless runs: POST /invoke/<name> with the bearer
// token and a JSON body; 200 carries the reply, any other status the failure
// value; GET /events is a server-sent event stream (token in the query,
// since EventSource cannot send headers).
export function createLoopbackTransport(options: LoopbackOptions): Transport {
  const base = options.base.replace(/\/+$/, '');
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const Source = options.EventSource ?? globalThis.EventSource;
  const handlers = new HandlerSet();
  let source: EventSource | undefined;

  const openSource = (): EventSource => {
    if (!source) {
      source = new Source(`${base}/events?token=${encodeURIComponent(options.token)}`);
    }
    return source;
  };

  return {
    kind: 'loopback',
    async invoke(name, args = {}) {
      const response = await doFetch(`${base}/invoke/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${options.token}`,
          'Content-Type': 'application/json',
        },
        body: JSON.stringify(args),
      });
      const value = decodeBody(await response.text());
      if (response.ok) return value;
      throw value;
    },
    listen(event: string, handler: EventHandler) {
      const { first, remove } = handlers.add(event, handler);
      if (first) {
        openSource().addEventListener(event, (message) => {
          handlers.dispatch(event, decodeBody((message as MessageEvent<string>).data));
        });
      }
      return remove;
    },
  };
}

// Reads the bridge address and token from the page's own address:
// ?token=T[&bridge=http://127.0.0.1:PORT]; without bridge, the page's origin.
export function loopbackFromLocation(loc: Pick<Location, 'search' | 'origin'>): LoopbackOptions | undefined {
  const params = new URLSearchParams(loc.search);
  const token = params.get('token');
  if (!token) return undefined;
  const bridge = params.get('bridge') ?? loc.origin;
  let url: URL;
  try {
    url = new URL(bridge);
  } catch {
    return undefined;
  }
  // The bridge only ever listens on loopback; never send the token elsewhere.
  const host = url.hostname.replace(/^\[|\]$/g, '');
  const loopback = host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
  if (url.protocol !== 'http:' || !loopback) return undefined;
  return { base: url.origin, token };
}
