import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, invokeWithTimeout, listen, logFailure, readPageSession, savePageSession, setTransport } from '../src/lib/bridge';
import { createLoopbackTransport, loopbackFromLocation } from '../src/lib/bridge/loopback';
import { createWebviewTransport, type ShellReply } from '../src/lib/bridge/webview';
import { parseError } from '../src/lib/error-parser';
import { FakeBackend } from './fake-transport';

const record = '{"code":"E3003","category":"runtime","message":"运行时错误: init_oss_config: not built yet","details":"运行出错","timestamp":1797372614344}';

// Answers like the loopback bridge: the body is JSON text of the reply or of the failure value.
function fakeFetch(status: number, body: string) {
  return vi.fn(async (_url: string | URL | Request, _init?: RequestInit) => new Response(body, { status, headers: { 'Content-Type': 'application/json' } }));
}

class FakeEventSource {
  static last: FakeEventSource | undefined;
  listeners = new Map<string, ((e: MessageEvent) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (e: MessageEvent) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  fire(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn(new MessageEvent(name, { data }));
  }
}

afterEach(() => setTransport(undefined));

describe('loopback transport', () => {
  it('posts named arguments with the token and answers the reply value', async () => {
    const fetch = fakeFetch(200, '{"upload":0,"download":0}');
    const t = createLoopbackTransport({ base: 'http://127.0.0.1:4000/', token: 'tok', fetch, EventSource: FakeEventSource as never });
    await expect(t.invoke('plugin:clipboard|write_text', { text: 'x' })).resolves.toEqual({ upload: 0, download: 0 });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:4000/invoke/plugin%3Aclipboard%7Cwrite_text');
    expect(init?.method).toBe('POST');
    expect((init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(init?.body).toBe('{"text":"x"}');
  });

  it.each([
    ['the record as a JSON string', 400, JSON.stringify(record), { code: 'E3003', category: 'runtime' }],
    ['a plain text failure', 404, '"Command get_x not found"', { code: 'UNKNOWN', message: 'Command get_x not found' }],
    ['a map failure', 400, '{"code":"E7002","category":"browser","message":"浏览器未就绪"}', { code: 'E7002', message: '浏览器未就绪' }],
    ['a body that is no JSON', 502, 'Bad Gateway', { code: 'UNKNOWN', message: 'Bad Gateway' }],
  ])('rejects with %s, which parses into the error record', async (_n, status, body, expected) => {
    const t = createLoopbackTransport({ base: 'http://127.0.0.1:4000', token: 'tok', fetch: fakeFetch(status, body), EventSource: FakeEventSource as never });
    const failure = await t.invoke('x').catch((e: unknown) => e);
    expect(parseError(failure)).toMatchObject(expected);
  });

  it('opens one event stream with the token and hands each event its decoded payload', () => {
    const t = createLoopbackTransport({ base: 'http://127.0.0.1:4000', token: 'a b', fetch: fakeFetch(200, 'null'), EventSource: FakeEventSource as never });
    const got: unknown[] = [];
    const off = t.listen('traffic-update', (p) => got.push(p));
    t.listen('session_expired', (p) => got.push(['expired', p]));
    const source = FakeEventSource.last!;
    expect(source.url).toBe('http://127.0.0.1:4000/events?token=a%20b');
    source.fire('traffic-update', '{"upload_speed":1,"download_speed":2}');
    source.fire('session_expired', 'null');
    off();
    source.fire('traffic-update', '{}');
    expect(got).toEqual([{ upload_speed: 1, download_speed: 2 }, ['expired', null]]);
  });

  it('reads the bridge from the page address and sends the token to loopback only', () => {
    expect(loopbackFromLocation({ search: '?token=t', origin: 'http://127.0.0.1:5000' })).toEqual({ base: 'http://127.0.0.1:5000', token: 't' });
    expect(loopbackFromLocation({ search: '?bridge=http://127.0.0.1:7/&token=t', origin: 'http://x' })).toEqual({ base: 'http://127.0.0.1:7', token: 't' });
    expect(loopbackFromLocation({ search: '?bridge=http://evil.example:7&token=t', origin: 'http://x' })).toBeUndefined();
    expect(loopbackFromLocation({ search: '?bridge=https://127.0.0.1:7&token=t', origin: 'http://x' })).toBeUndefined();
    expect(loopbackFromLocation({ search: '', origin: 'http://127.0.0.1:5000' })).toBeUndefined();
  });
});

describe('web-view transport', () => {
  it('sends {cmd, args} to the shell handler, decodes replies and failures, and takes events the shell dispatches', async () => {
    const replies: Record<string, ShellReply> = {
      get_version: { ok: true, body: '"1.0.0"' },
      login: { ok: false, body: JSON.stringify(record) },
    };
    const postMessage = vi.fn(async (m: { cmd: string; args: Record<string, unknown> }) => replies[m.cmd]);
    const win = {} as Window;
    const t = createWebviewTransport(win, { postMessage }, vi.fn());
    await expect(t.invoke('get_version')).resolves.toBe('1.0.0');
    const failure = await t.invoke('login', { email: 'a' }).catch((e: unknown) => e);
    expect(parseError(failure).code).toBe('E3003');
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: 'login', args: { email: 'a' } });

    const got: unknown[] = [];
    t.listen('user_info_updated', (p) => got.push(p));
    win.__TROVADEX_SHELL__!.dispatch('user_info_updated', '{"email":"a@b"}');
    win.__TROVADEX_SHELL__!.dispatch('other', '{}');
    expect(got).toEqual([{ email: 'a@b' }]);
  });

  it('tells the shell once per event name that the page listens, and when its last handler has gone', async () => {
    let id = 0;
    const postMessage = vi.fn(async (m: { cmd: string; args: Record<string, unknown> }) =>
      m.cmd === 'plugin:event|listen' ? { ok: true, body: String(++id) } : { ok: true, body: 'null' },
    );
    const win = {} as Window;
    const t = createWebviewTransport(win, { postMessage }, vi.fn());
    const sent = () => postMessage.mock.calls.map(([m]) => [m.cmd, m.args]);
    const offA = t.listen('window-visibility', () => {});
    const offB = t.listen('window-visibility', () => {});
    t.listen('core-status-change', () => {});
    expect(sent()).toEqual([
      ['plugin:event|listen', { event: 'window-visibility' }],
      ['plugin:event|listen', { event: 'core-status-change' }],
    ]);
    offA();
    await Promise.resolve();
    expect(sent()).toHaveLength(2); // one handler is still there
    offB();
    await vi.waitFor(() => expect(sent()[2]).toEqual(['plugin:event|unlisten', { event: 'window-visibility', eventId: 1 }]));
    t.listen('window-visibility', () => {});
    expect(sent()[3]).toEqual(['plugin:event|listen', { event: 'window-visibility' }]);
  });

  it('reads and replaces the page record through the shell session handler, and has none without it', async () => {
    const kept: unknown[] = [];
    const session = { postMessage: vi.fn(async (m: { op: string; state?: unknown }) => (m.op === 'get' ? { panel: 'rules' } : (kept.push(m.state), null))) };
    const handler = { postMessage: vi.fn(async () => ({ ok: true, body: 'null' })) };
    const win = { webkit: { messageHandlers: { trovadex: handler, trovadexSession: session } } } as unknown as Window;
    const t = createWebviewTransport(win, handler, vi.fn());
    await expect(t.session!.get()).resolves.toEqual({ panel: 'rules' });
    await t.session!.put({ panel: 'shop' });
    expect(kept).toEqual([{ panel: 'shop' }]);
    expect(createWebviewTransport({} as Window, handler, vi.fn()).session).toBeUndefined();
  });
});

describe('client module', () => {
  it('routes invoke and listen through the chosen transport', async () => {
    const t = { kind: 'x', invoke: vi.fn(async () => 7), listen: vi.fn(() => () => {}) };
    setTransport(t);
    // @ts-expect-error a name the command table lacks is refused by tsc only; the call still goes out
    await expect(invoke('a', { b: 1 })).resolves.toBe(7);
    listen('e', () => {});
    expect(t.invoke).toHaveBeenCalledWith('a', { b: 1 });
    expect(t.listen).toHaveBeenCalledWith('e', expect.any(Function));
  });

  it('takes at typecheck only the names and arguments the command table has', () => {
    // Never run: each line below must fail tsc, or the unused directive does.
    const refused = () => {
      // @ts-expect-error no such command
      void invoke('no_such_command');
      // @ts-expect-error login names no argument "user"
      void invoke('login', { user: 'a', password: 'b' });
      // @ts-expect-error login's password is not optional
      void invoke('login', { email: 'a' });
      // @ts-expect-error emit_log's level is a text
      void invoke('emit_log', { level: 1, message: 'm' });
      // @ts-expect-error logout takes no argument
      void invoke('logout', { all: true });
      // @ts-expect-error wait_api_ready's time-out is a number
      void invokeWithTimeout('wait_api_ready', 1000, { timeoutMs: '5' });
      // @ts-expect-error login's arguments are not optional, with a time-out as without
      void invokeWithTimeout('login', 1000);
    };
    // what the table allows: optional arguments left out or null, shell commands as they are
    const allowed = () => {
      void invoke('open_browser');
      void invoke('open_browser', { url: null });
      void invoke('register', { email: 'a', password: 'b', emailCode: 'c' });
      void invoke('plugin:window|close', { label: 'main' });
      void invokeWithTimeout('login', 1000, { email: 'a', password: 'b' });
    };
    expect([refused, allowed].map((f) => typeof f)).toEqual(['function', 'function']);
  });

  it('fails a late command with the time-out text naming it', async () => {
    vi.useFakeTimers();
    setTransport({ kind: 'x', invoke: () => new Promise(() => {}), listen: () => () => {} });
    const p = invokeWithTimeout('has_credentials', 3000).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(3000);
    expect(await p).toBe('[Timeout] has_credentials 超过 3s 未响应');
    vi.useRealTimers();
  });
});

describe('failures nobody is shown', () => {
  it('go to the program log as one warning with their own text; a failing log stays in the page console', async () => {
    const backend = new FakeBackend().on('log_frontend_message', () => null);
    setTransport(backend);
    logFailure('get_notices', new Error('panel unreachable'));
    logFailure('get_real_ip', { code: 'E2001' });
    expect(backend.calls).toEqual([
      { name: 'log_frontend_message', args: { level: 'warn', message: 'get_notices failed: panel unreachable' } },
      { name: 'log_frontend_message', args: { level: 'warn', message: 'get_real_ip failed: {"code":"E2001"}' } },
    ]);

    const refusing = new FakeBackend().on('log_frontend_message', () => Promise.reject('down'));
    setTransport(refusing);
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    try {
      logFailure('stop_pairing_service', 'busy');
      await vi.waitFor(() => expect(info).toHaveBeenCalledTimes(1));
      expect(info.mock.calls[0][0]).toContain('stop_pairing_service failed: busy');
      expect(refusing.count('log_frontend_message')).toBe(1);
    } finally {
      info.mockRestore();
    }
  });

  it("include the bridge's own calls to the shell: event registration and the page record", async () => {
    const log = vi.fn();
    const postMessage = vi.fn(async (): Promise<ShellReply> => {
      throw new Error('handler gone');
    });
    createWebviewTransport({} as Window, { postMessage }, log).listen('core-status-change', () => undefined);
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith('plugin:event|listen core-status-change', new Error('handler gone')));

    const backend = new FakeBackend().on('log_frontend_message', () => null);
    backend.session = { get: () => Promise.reject('no record'), put: () => Promise.reject('refused') };
    setTransport(backend);
    await expect(readPageSession()).resolves.toBeNull();
    savePageSession({ panel: 'rules' });
    await vi.waitFor(() =>
      expect(backend.calls.map((c) => c.args.message)).toEqual(['reading the page session failed: no record', 'saving the page session failed: refused']),
    );
  });
});
