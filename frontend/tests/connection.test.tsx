import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useConnection, type Connection } from '../src/hooks/useConnection';
import { readPageSession, setTransport } from '../src/lib/bridge';
import { saveSubscription } from '../src/lib/core-freshness';
import { serviceStatus, type ServiceStatus } from '../src/hooks/useServiceStatus';
import { describeError } from '../src/lib/api-error';
import { appError, FakeBackend, ShellRecord } from './fake-transport';
import './wait-limits';

const groups = [
  { name: 'GLOBAL', type: 'Selector', all: ['Proxy', 'DIRECT'], now: 'Proxy' },
  { name: 'Proxy', type: 'Selector', all: ['hk-1', 'Auto', 'jp-1'], now: 'hk-1' },
  { name: 'Auto', type: 'URLTest', all: ['hk-1', 'jp-1'], now: 'jp-1' },
];

let conn: Connection;
let blocked: string[];
let failures: unknown[];
function Harness({ status, retryMs }: { status: ServiceStatus; retryMs?: number }) {
  conn = useConnection({ serviceStatus: status, onConnectBlocked: (r) => blocked.push(r), onFailure: (e) => failures.push(e), proxyIpRetryMs: retryMs });
  return <div data-state={conn.connectionState} />;
}

// A back end whose core is stopped until start_core runs.
function world() {
  let running = false;
  return new FakeBackend()
    .on('get_core_status', () => ({ running }))
    .on('start_core', () => {
      running = true;
      return null;
    })
    .on('wait_api_ready', () => true)
    .on('reload_config', () => null)
    .on('get_proxy_groups', () => groups)
    .on('select_proxy', () => null)
    .on('verify_proxy_ready', () => true)
    .on('enable_system_proxy', () => null)
    .on('disable_system_proxy', () => null)
    .on('clear_ip_cache', () => null)
    .on('get_real_ip', () => ({ ip: '203.0.113.7', countryCode: 'CN' }))
    .on('get_proxy_ip', () => ({ ip: '198.51.100.9', country: 'Japan', countryCode: 'JP' }));
}

const roadCalls = (b: FakeBackend) =>
  b.calls.map((c) => c.name).filter((n) => !['get_real_ip', 'clear_ip_cache', 'get_proxy_ip'].includes(n));

beforeEach(() => {
  blocked = [];
  failures = [];
});
afterEach(() => {
  cleanup();
  setTransport(undefined);
});

describe('connect road', () => {
  it('with the core stopped: start, wait, reload, select, verify, enable; connected only on the status event', async () => {
    const b = world();
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await waitFor(() => expect(b.count('get_core_status')).toBe(1));
    await act(() => conn.handleConnect());
    expect(roadCalls(b)).toEqual([
      'get_core_status',
      'get_core_status',
      'start_core',
      'wait_api_ready',
      'reload_config',
      'get_proxy_groups',
      'select_proxy',
      'verify_proxy_ready',
      'enable_system_proxy',
    ]);
    expect(b.calls.find((c) => c.name === 'wait_api_ready')?.args).toEqual({ timeoutMs: 5000 });
    expect(b.calls.find((c) => c.name === 'verify_proxy_ready')?.args).toEqual({ timeoutMs: 15000 });
    // the automatic choice takes the URL-test group even though a node stands before it
    expect(b.calls.find((c) => c.name === 'select_proxy')?.args).toEqual({ group: 'Proxy', proxy: 'Auto' });
    expect(conn.connectionState).toBe('connecting');
    act(() => b.emit('core-status-change', { coreRunning: true, connected: true }));
    expect(conn.connectionState).toBe('connected');
    await waitFor(() => expect(conn.proxyIp?.countryCode).toBe('JP'));
    expect(conn.realIp?.ip).toBe('203.0.113.7');

    // the core going away and coming back
    act(() => b.emit('core-status-change', { coreRunning: false, connected: false }));
    expect(conn.connectionState).toBe('reconnecting');
    act(() => b.emit('core-status-change', { coreRunning: true, connected: true }));
    expect(conn.connectionState).toBe('connected');

    await act(() => conn.handleDisconnect());
    expect(conn.connectionState).toBe('disconnected');
    expect(conn.activeLocation).toBeNull();
    expect(b.count('disable_system_proxy')).toBe(1);
  });

  it('a core reported stopped again while reconnecting is lost: disconnected, system proxy off, the next connect starts one', async () => {
    let running = true;
    const b = world()
      .on('get_core_status', () => ({ running }))
      .on('start_core', () => {
        running = true;
        return null;
      });
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await act(() => conn.handleConnect());
    expect(conn.connectionState).toBe('connected');
    // the crash, then the back end's word that the restart failed
    running = false;
    act(() => b.emit('core-status-change', { coreRunning: false, connected: false }));
    expect(conn.connectionState).toBe('reconnecting');
    expect(b.count('disable_system_proxy')).toBe(0);
    act(() => b.emit('core-status-change', { coreRunning: false, connected: false }));
    expect(conn.connectionState).toBe('disconnected');
    await waitFor(() => expect(b.count('disable_system_proxy')).toBe(1));
    expect(conn.activeLocation).toBeNull();
    expect(failures).toEqual([]);

    await act(() => conn.handleConnect());
    expect(b.count('start_core')).toBe(1);
    act(() => b.emit('core-status-change', { coreRunning: true, connected: true }));
    expect(conn.connectionState).toBe('connected');
  });

  it('with the core running the road ends connected, with the node chosen', async () => {
    const b = world().on('get_core_status', () => ({ running: true }));
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    const node = { name: 'jp-1', protocol: 'ss', server: 'h', port: 1, countryCode: 'JP' };
    await act(() => conn.handleConnect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, node));
    expect(conn.connectionState).toBe('connected');
    expect(b.count('start_core')).toBe(0);
    expect(b.calls.find((c) => c.name === 'select_proxy')?.args).toEqual({ group: 'Proxy', proxy: 'jp-1' });
    expect(conn.activeNode?.name).toBe('jp-1');
  });

  it('an expired account sends nothing and reports why', async () => {
    const b = world();
    setTransport(b);
    const status = serviceStatus({ expired_at: 1000, transfer_enable: 100 }, 2_000_000);
    render(<Harness status={status} />);
    await waitFor(() => expect(b.count('get_core_status')).toBe(1));
    const before = b.calls.length;
    await act(() => conn.handleConnect());
    expect(b.calls.length).toBe(before);
    expect(blocked).toEqual(['status_expired']);
    expect(conn.connectionState).toBe('disconnected');
  });

  it.each([
    ['no selector group', [{ name: 'Auto', type: 'URLTest', all: ['a'], now: 'a' }], 'No selectable proxy group found. Available: Auto(URLTest)'],
    ['no groups', [], 'No proxy groups available'],
    ['an empty selector', [{ name: 'Proxy', type: 'selector', all: [], now: '' }], 'No available nodes in group'],
  ])('a failed selection (%s) returns to disconnected and says why', async (_name, list, reason) => {
    const b = world().on('get_core_status', () => ({ running: true })).on('get_proxy_groups', () => list);
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await act(() => conn.handleConnect());
    expect(conn.connectionState).toBe('disconnected');
    expect(b.count('enable_system_proxy')).toBe(0);
    expect(failures.map((f) => describeError(f).description)).toEqual([reason]);
  });

  it.each([
    ['start_core', 'E1001', 'core', 'core executable not found'],
    ['enable_system_proxy', 'E2001', 'permission', 'gsettings refused'],
  ])('a refused %s ends the road with the back end\'s record', async (command, code, category, message) => {
    const b = world().on(command, () => {
      throw appError(code, category, message);
    });
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await act(() => conn.handleConnect());
    expect(conn.connectionState).toBe('disconnected');
    expect(failures).toHaveLength(1);
    expect(describeError(failures[0]).description).toBe(message);
  });

  it('a disconnect whose system proxy stays set still disconnects, and says why', async () => {
    const b = world()
      .on('get_core_status', () => ({ running: true }))
      .on('disable_system_proxy', () => {
        throw appError('E2001', 'permission', 'gsettings refused');
      });
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await act(() => conn.handleConnect());
    await act(() => conn.handleDisconnect());
    expect(conn.connectionState).toBe('disconnected');
    expect(failures.map((f) => describeError(f).description)).toEqual(['gsettings refused']);
  });

  it('ignores a second connect while one runs', async () => {
    const b = world().on('get_core_status', () => ({ running: true }));
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await act(async () => {
      // the guard is taken at once, before the first command is answered
      await Promise.all([conn.handleConnect(), conn.handleConnect()]);
    });
    expect(b.count('get_proxy_groups')).toBe(1);
    expect(conn.connectionState).toBe('connected');
  });

  // The core reads the subscription at its start and at a reload; a node a
  // download added since is unknown to it.
  it.each([
    ['saved after the core last read it', { subscriptionSavedAt: -5_000, coreLoadedAt: -10_000 }, 600, true],
    ['saved before the core last read it', { subscriptionSavedAt: -10_000, coreLoadedAt: -5_000 }, 600, false],
    ['saved before a core the back end started since', { subscriptionSavedAt: -10_000 }, 3, false],
    ['none saved in this run', {}, 600, false],
  ])('the page record says a subscription was %s: reloaded before the selection = %s', async (_name, times, uptime, reloads) => {
    const shell = new ShellRecord();
    const now = Date.now();
    shell.record = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, now + v]));
    const b = world().on('get_core_status', () => ({ running: true, uptime }));
    b.session = shell.channel();
    setTransport(b);
    await readPageSession();
    render(<Harness status={serviceStatus(null)} />);
    await act(() => conn.handleConnect());
    expect(conn.connectionState).toBe('connected');
    const road = roadCalls(b).slice(roadCalls(b).lastIndexOf('get_core_status'));
    expect(road).toEqual(['get_core_status', ...(reloads ? ['reload_config'] : []), 'get_proxy_groups', 'select_proxy', 'verify_proxy_ready', 'enable_system_proxy']);
  });

  it('a download after the core started reloads it at the next connect, once; a failed reload ends the road', async () => {
    const b = world().on('fetch_and_save_subscription', () => ({}));
    setTransport(b);
    render(<Harness status={serviceStatus(null)} />);
    await act(() => conn.handleConnect());
    act(() => b.emit('core-status-change', { coreRunning: true, connected: true }));
    expect(b.count('reload_config')).toBe(1); // after the fresh start
    // times in whole milliseconds: the save comes in a later one than the
    // start, the connects after it in later ones again
    const nextMs = () => new Promise((r) => setTimeout(r, 2));
    await act(async () => {
      await nextMs();
      await saveSubscription();
      await nextMs();
    });
    b.on('reload_config', () => {
      throw appError('E3003', 'runtime', '配置验证失败');
    });
    await act(() => conn.handleConnect());
    expect(conn.connectionState).toBe('disconnected');
    expect(describeError(failures[0]).description).toBe('配置验证失败');
    b.on('reload_config', () => null);
    await act(() => conn.handleConnect());
    expect(conn.connectionState).toBe('connected');
    await act(() => conn.handleConnect());
    expect(b.count('reload_config')).toBe(3);
    expect(b.count('select_proxy')).toBe(3);
  });

  it('looks the exit IP up again after a failure while connected', async () => {
    let tries = 0;
    const b = world()
      .on('get_core_status', () => ({ running: true }))
      .on('get_proxy_ip', () => {
        tries += 1;
        if (tries < 3) throw 'lookup failed';
        return { ip: '2001:db8:1:2::1', countryCode: 'US' };
      });
    setTransport(b);
    render(<Harness status={serviceStatus(null)} retryMs={20} />);
    await act(() => conn.handleConnect());
    // a failed look-up reads as failed while the next one waits
    await waitFor(() => expect(conn.proxyIpFailed).toBe(true));
    expect(conn.proxyIp).toBeNull();
    await waitFor(() => expect(conn.proxyIp?.countryCode).toBe('US'));
    expect(conn.proxyIpFailed).toBe(false);
    expect(tries).toBe(3);
    // the cache is cleared only before the first lookup
    expect(b.count('clear_ip_cache')).toBe(1);
  });
});
