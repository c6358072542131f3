import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { storageKeys } from '../src/app-config';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { setTransport } from '../src/lib/bridge';
import { resetPlatformInfoForTests } from '../src/lib/platform';
import App from '../src/variants/App';
import { appError, FakeBackend, never, ShellRecord } from './fake-transport';

const ossConfig = { bestApi: 'https://api.test', version: { windows: '0.2.3' }, notes: 'n', download: 'https://dl.test/x' };

function mount(backend: FakeBackend) {
  setTransport(backend);
  return render(
    <StrictMode>
      <LanguageProvider>
        <App />
      </LanguageProvider>
    </StrictMode>,
  );
}

const view = () => document.querySelector('[data-current-view]')?.getAttribute('data-current-view');

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(storageKeys.language, 'en');
  resetPlatformInfoForTests();
  // Limits that only end a hang, so that no answer of the fake loses a race
  // against them; a test that needs one to pass sets its own.
  window.__TROVADEX_TIMING__ = {
    safetyMs: 60_000,
    credentialsMs: 60_000,
    permissionMs: 60_000,
    ossTryMs: 60_000,
    ossRetryDelayScale: 0.001, // 1, 2, 3, 4 ms
    userInfoMs: 60_000,
    subscriptionGapMs: 1,
    noticesDelayMs: 1,
  };
});
afterEach(() => {
  cleanup();
  setTransport(undefined);
  delete window.__TROVADEX_TIMING__;
});

describe('start flow', () => {
  it('without credentials, five discovery failures end at the start failure with the error message', async () => {
    const backend = new FakeBackend().on('has_credentials', () => false);
    mount(backend);
    expect(view()).toBe('loading');
    await waitFor(() => expect(view()).toBe('init_error'));
    expect(backend.count('init_oss_config')).toBe(5);
    expect(backend.count('has_credentials')).toBe(1); // once, though effects run twice
    expect(screen.getByTestId('init-error').textContent).toBe('运行时错误: init_oss_config: not built yet');

    backend.on('init_oss_config', () => ossConfig);
    act(() => screen.getByTestId('retry').click());
    await waitFor(() => expect(view()).toBe('login'));
    expect(screen.getByTestId('signin-title').textContent).toBe('Welcome back');
  });

  it('with credentials shows the main screen at once, keeps it through discovery failures, and restarts when back online', async () => {
    let failures = 0;
    // Discovery is held until the main screen is up, so it cannot be done first.
    let open!: () => void;
    const held = new Promise<void>((r) => (open = r));
    const backend = new FakeBackend()
      .on('has_credentials', () => true)
      .on('init_oss_config', async () => {
        await held;
        failures++;
        throw appError('E4002', 'network', '网络不可用，请检查网络连接');
      });
    mount(backend);
    await waitFor(() => expect(view()).toBe('app'));
    expect(failures).toBeLessThan(5);
    open();
    await waitFor(() => expect(failures).toBe(5));
    expect(view()).toBe('app');
    expect(backend.count('get_user_info')).toBe(0);

    backend.on('init_oss_config', () => ossConfig).on('get_user_info', () => ({ email: 'u@test' }));
    act(() => void window.dispatchEvent(new Event('online')));
    await waitFor(() => expect(backend.count('get_user_info')).toBe(1));
    expect(backend.count('has_credentials')).toBe(2);
    await waitFor(() => expect(screen.getByText('u@test')).toBeTruthy());
    await waitFor(() => expect(backend.count('fetch_and_save_subscription')).toBe(3)); // 3 tries, all failing
    expect(backend.count('start_user_refresh')).toBe(1);
    expect(backend.count('preload_user_data')).toBe(1);
  });

  it('with a hanging back end the safety timer shows the time-out, and a late configuration still leads to sign-in', async () => {
    // The safety period and the credentials' limit pass; the first discovery
    // try stays open until the late configuration comes.
    window.__TROVADEX_TIMING__!.safetyMs = 50;
    window.__TROVADEX_TIMING__!.credentialsMs = 200;
    let release!: (v: unknown) => void;
    const backend = new FakeBackend()
      .on('has_credentials', never)
      .on('init_oss_config', () => new Promise((r) => (release = r)));
    mount(backend);
    await waitFor(() => expect(view()).toBe('init_error'));
    expect(screen.getByTestId('init-error').textContent).toMatch(/took too long/);
    await waitFor(() => expect(backend.count('init_oss_config')).toBe(1));
    release(ossConfig);
    await waitFor(() => expect(view()).toBe('login'));
  });

  it.each([
    ['a session error shows sign-in', appError('E4005', 'network', '登录已过期，请重新登录'), 'login'],
    ['a network error keeps the main screen', appError('E4003', 'network', '网络请求失败'), 'app'],
  ])('get_user_info: %s', async (_name, failure, expected) => {
    const backend = new FakeBackend()
      .on('has_credentials', () => true)
      .on('init_oss_config', () => ossConfig)
      .on('get_user_info', () => {
        throw failure;
      });
    mount(backend);
    await waitFor(() => expect(backend.count('get_user_info')).toBe(1));
    await waitFor(() => expect(view()).toBe(expected));
    await new Promise((r) => setTimeout(r, 20));
    expect(view()).toBe(expected);
  });

  it('answers session_expired with the sign-in form', async () => {
    const backend = new FakeBackend()
      .on('has_credentials', () => true)
      .on('init_oss_config', () => ossConfig)
      .on('get_user_info', () => ({ email: 'u@test' }));
    mount(backend);
    await waitFor(() => expect(screen.getByText('u@test')).toBeTruthy());
    act(() => backend.emit('session_expired', null));
    expect(view()).toBe('login');
  });
});

describe('startup notices', () => {
  const notice = { id: 7, title: 'Maintenance', content: 'Tonight <b>22:00</b><script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">', tags: ['important'] };

  function backendWithNotice() {
    return new FakeBackend()
      .on('has_credentials', () => true)
      .on('init_oss_config', () => ossConfig)
      .on('get_user_info', () => ({ email: 'u@test' }))
      .on('get_notices', () => [{ id: 1, title: 'x', content: 'y', tags: [] }, notice])
      .on('check_app_update', () => ({ hasUpdate: true, remoteVersion: '0.2.3' }));
  }

  it('shows the important notice without active content, and the update only after it is closed', async () => {
    const backend = backendWithNotice();
    mount(backend);
    await waitFor(() => expect(screen.getByText('Maintenance')).toBeTruthy());
    const dialog = screen.getByRole('dialog');
    expect(dialog.innerHTML).toContain('<b>22:00</b>');
    expect(dialog.innerHTML).not.toMatch(/<script|onerror/);
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    expect(screen.queryByText('Update available')).toBeNull();
    expect(backend.calls.find((c) => c.name === 'check_app_update')?.args).toEqual({ localVersion: '0.2.2', versions: ossConfig.version });

    const beforeClose = Date.now();
    act(() => screen.getByText('Got it').click());
    await waitFor(() => expect(screen.getByText('Update available')).toBeTruthy());
    // the time of the close, however long the wait above took
    const closedAt = Number(localStorage.getItem('important_notice_shown_7'));
    expect(closedAt).toBeGreaterThanOrEqual(beforeClose);
    expect(closedAt).toBeLessThanOrEqual(Date.now());
  });

  it('does not show a notice closed less than 12 hours ago', async () => {
    localStorage.setItem('important_notice_shown_7', String(Date.now() - 11 * 3600_000));
    const backend = backendWithNotice();
    mount(backend);
    await waitFor(() => expect(screen.getByText('Update available')).toBeTruthy());
    expect(screen.queryByText('Maintenance')).toBeNull();
  });
});

describe('a page loaded again in the same run', () => {
  const user = { email: 'u@test' };
  const nodes = {
    countries: [{ code: 'JP', name: 'Japan', flag: '' }],
    nodesByCountry: { JP: [{ name: 'Tokyo 01', protocol: 'vmess', server: 's', port: 1, countryCode: 'JP' }] },
    totalCount: 1,
    protocolStats: [{ protocol: 'vmess', count: 1 }],
  };

  // The back end of a running session: signed in, the core up, the proxy on.
  function runningBackend(shell: ShellRecord, proxyOn = true) {
    const backend = new FakeBackend()
      .on('has_credentials', () => true)
      .on('init_oss_config', () => ossConfig)
      .on('get_user_info', () => user)
      .on('fetch_and_save_subscription', () => user)
      .on('get_nodes_grouped_by_country', () => nodes)
      .on('get_core_status', () => ({ running: true }))
      .on('get_proxy_status', () => ({ systemProxyEnabled: proxyOn, tunEnabled: false }))
      .on('get_notices', () => [])
      .on('start_user_refresh', () => null)
      .on('preload_user_data', () => null);
    backend.session = shell.channel();
    return backend;
  }

  const firstStartWork = ['init_oss_config', 'fetch_and_save_subscription', 'preload_user_data', 'get_notices'];

  it('comes back to the panel of its predecessor without the work of a first start', async () => {
    const shell = new ShellRecord();
    const first = runningBackend(shell);
    mount(first);
    await waitFor(() => expect(screen.getByText('u@test')).toBeTruthy());
    for (const name of firstStartWork) await waitFor(() => expect(first.count(name)).toBeGreaterThan(0));
    act(() => screen.getByTestId('nav-rules').click());
    await waitFor(() => expect(screen.getByTestId('panel-rules')).toBeTruthy());
    await waitFor(() => expect(shell.record).toMatchObject({ config: ossConfig, view: 'app', panel: 'rules' }));
    cleanup();

    const again = runningBackend(shell);
    mount(again);
    await waitFor(() => expect(screen.getByTestId('panel-rules')).toBeTruthy());
    await waitFor(() => expect(screen.getByText('u@test')).toBeTruthy());
    await waitFor(() => expect(again.count('start_user_refresh')).toBe(1));
    await new Promise((r) => setTimeout(r, 30)); // the notices' delay has passed
    for (const name of firstStartWork) expect(again.count(name)).toBe(0);
    expect(again.count('has_credentials')).toBe(1);
  });

  it.each([
    ['the back end still connected shows the connection with its node', true, 'connected'],
    ['the proxy switched off meanwhile shows it disconnected', false, 'disconnected'],
  ])('%s', async (_name, proxyOn, shown) => {
    const shell = new ShellRecord();
    const node = nodes.nodesByCountry.JP[0];
    shell.record = {
      config: ossConfig,
      view: 'app',
      panel: 'dashboard',
      connection: { state: 'connected', location: { id: 'JP', country: 'Japan', flagCode: 'JP' }, node, connectedAt: Date.now() - 65_000 },
    };
    const backend = runningBackend(shell, proxyOn);
    mount(backend);
    await waitFor(() => expect(backend.count('get_proxy_status')).toBeGreaterThan(0));
    await waitFor(() => expect(screen.getByTestId('dashboard').getAttribute('data-connection')).toBe(shown));
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByTestId('dashboard').getAttribute('data-connection')).toBe(shown);
    if (proxyOn) {
      expect(screen.getByTestId('connection-card').textContent).toContain('Tokyo 01');
      // the time runs on from the connect, not from the page's load
      expect(screen.getByTestId('connection-time').textContent).toMatch(/^1:0\d$/);
    }
    expect(backend.count('select_proxy')).toBe(0);
    expect(backend.count('enable_system_proxy')).toBe(0);
  });

  it.each([
    ['signed in, polls it again: a payment made meanwhile shows, and the user and subscription follow', true],
    ['signed out meanwhile, drops it', false],
  ])('an order its predecessor polled: %s', async (_name, signedIn) => {
    window.__TROVADEX_TIMING__ = { ...window.__TROVADEX_TIMING__, paymentPollMs: 20 };
    const shell = new ShellRecord();
    shell.record = { config: ossConfig, view: 'app', panel: 'settings', payment: { tradeNo: 'T77', started: Date.now() - 60_000 } };
    const paid = { ...user, plan_id: 2 };
    const backend = runningBackend(shell)
      .on('has_credentials', () => signedIn)
      .on('get_order_detail', () => ({ trade_no: 'T77', status: 1 }))
      .on('refresh_user_info', () => paid);
    mount(backend);
    await waitFor(() => expect(view()).toBe(signedIn ? 'app' : 'login'));
    if (signedIn) {
      await waitFor(() => expect(screen.getByText('Order T77 paid')).toBeTruthy());
      await waitFor(() => expect(backend.count('fetch_and_save_subscription')).toBe(1));
      expect(backend.calls.filter((c) => c.name === 'get_order_detail').map((c) => c.args)).toEqual([{ tradeNo: 'T77' }]);
      expect(backend.count('refresh_user_info')).toBe(1);
    } else {
      await waitFor(() => expect(shell.record).toMatchObject({ payment: null }));
      expect(backend.count('get_order_detail')).toBe(0);
    }
    // nothing left to take over
    await waitFor(() => expect(shell.record).toMatchObject({ payment: null }));
  });

  it('signed out meanwhile, shows the sign-in without discovery', async () => {
    const shell = new ShellRecord();
    shell.record = { config: ossConfig, view: 'app', panel: 'settings' };
    const backend = runningBackend(shell).on('has_credentials', () => false);
    mount(backend);
    await waitFor(() => expect(view()).toBe('login'));
    expect(screen.getByTestId('login-next')).toBeTruthy();
    expect(backend.count('init_oss_config')).toBe(0);
  });
});
