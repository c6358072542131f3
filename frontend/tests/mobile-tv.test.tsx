import { act, cleanup, fireEvent, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../src/lib/bridge';
import { serviceStatus } from '../src/hooks/useServiceStatus';
import { subscriptionEvents } from '../src/lib/subscription-events';
import { applyPaste } from '../src/mobile/pairing-code';
import { MobileDashboard } from '../src/mobile/MobileDashboard';
import { supportLoadLimitMs } from '../src/mobile/PhoneOverlays';
import { daysLeft } from '../src/mobile/PhoneUsage';
import { blockedReason } from '../src/mobile/usePhoneSession';
import { nextSessionUsage } from '../src/mobile/useTrafficEvents';
import { PaymentPollingProvider } from '../src/hooks/usePaymentPolling';
import { TvPairingDialog } from '../src/mobile/TvPairingDialog';
import { usePlatformConnection } from '../src/mobile/usePlatformConnection';
import { usePlatformCoreInit } from '../src/mobile/usePlatformCoreInit';
import { nextInDirection, tvKey } from '../src/tv/keys';
import { pairingLink } from '../src/tv/pairing';
import { TvPairingScreen } from '../src/tv/TvPairingScreen';
import { tvScale } from '../src/variants/TVApp';
import { TVFocusProvider } from '../src/tv/TVFocusProvider';
import { TvMain } from '../src/tv/TvMain';
import { ThemeProvider } from '../src/theme/ThemeProvider';
import { NodeDelaysProvider } from '../src/providers/NodeDelaysProvider';
import { SubscriptionProvider } from '../src/providers/SubscriptionProvider';
import type { ReactNode } from 'react';
import { appError, FakeBackend } from './fake-transport';
import { renderWith } from './render-helpers';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { OssConfigProvider } from '../src/providers/OssConfigProvider';
import { ToastProvider } from '../src/providers/ToastProvider';

// The map draws on a canvas; what matters here is what each screen hands it.
const mapProps: Record<string, unknown>[] = [];
vi.mock('../src/views/main/MapVisualization', () => ({
  MapVisualization: (props: Record<string, unknown>) => {
    mapProps.push(props);
    return <div data-testid="map" />;
  },
}));

afterEach(() => {
  cleanup();
  setTransport(undefined);
  mapProps.length = 0;
  vi.useRealTimers();
});

// The phone dashboard or the TV main screen inside the providers their shells give them.
const inApp = (node: ReactNode) => (
  <PaymentPollingProvider>
    <NodeDelaysProvider>
      <SubscriptionProvider>{node}</SubscriptionProvider>
    </NodeDelaysProvider>
  </PaymentPollingProvider>
);

const config = 'mixed-port: 7890\n' + 'proxies: []\n'.repeat(20);
const groups = [
  { name: 'GLOBAL', type: 'Selector', all: ['Proxy'] },
  { name: 'Proxy', type: 'Selector', all: ['Auto', 'HK 1'] },
  { name: 'Auto', type: 'URLTest', all: ['HK 1'] },
];

function vpnBackend(statuses: { running?: boolean; status: string; lastError?: string }[]) {
  let i = 0;
  return new FakeBackend()
    .on('get_config_content', () => config)
    .on('plugin:vpn|startVpn', () => ({ success: true }))
    .on('plugin:vpn|getVpnStatus', () => statuses[Math.min(i++, statuses.length - 1)])
    .on('plugin:vpn|stopVpn', () => null)
    .on('wait_api_ready', () => true)
    .on('get_proxy_groups', () => groups)
    .on('select_proxy', () => null)
    .on('clear_ip_cache', () => null)
    .on('get_proxy_ip', () => ({ ip: '203.0.113.9' }));
}

// The road's waits pass at once; the clock moves 500 ms per wait.
function clockedOptions(os: string) {
  let t = 0;
  return { platform: 'mobile' as const, os, sleep: async (ms: number) => void (t += ms), now: () => t };
}

describe('phone and TV connect road', () => {
  it.each([
    ['android', { nodeName: 'HK 1', configContent: config }, true],
    ['android-tv', { nodeName: 'HK 1', configContent: config }, true],
    ['ios', { yaml: config }, false],
  ])('on %s starts the VPN with %j and selects the node only off iOS', async (os, args, selects) => {
    const backend = vpnBackend([{ status: 'idle' }, { status: 'connecting' }, { running: true, status: 'connected' }]);
    setTransport(backend);
    const { result } = renderHook(() => usePlatformConnection(clockedOptions(os)));
    let ok = false;
    await act(async () => {
      ok = await result.current.connect({ id: 'HK', country: 'Hong Kong', flagCode: 'HK' }, { name: 'HK 1' });
    });
    expect(ok).toBe(true);
    expect(result.current.state).toBe('connected');
    expect(backend.calls.find((c) => c.name === 'plugin:vpn|startVpn')?.args).toEqual(args);
    expect(backend.calls.filter((c) => c.name === 'select_proxy').map((c) => c.args)).toEqual(selects ? [{ group: 'Proxy', proxy: 'HK 1' }] : []);
  });

  it.each([
    ['a VPN that stops starting', [{ status: 'connecting' }, { status: 'error', lastError: 'no permission' }], 'no permission'],
    ['a VPN that never comes up', [{ status: 'connecting' }], 'VPN start timed out'],
  ])('fails the road for %s', async (_name, statuses, text) => {
    const backend = vpnBackend(statuses);
    setTransport(backend);
    const { result } = renderHook(() => usePlatformConnection(clockedOptions('android')));
    await act(async () => {
      await result.current.connect(null, null);
    });
    expect(result.current.state).toBe('disconnected');
    expect(result.current.error).toBe(text);
    expect(result.current.location).toBeNull();
  });

  it('a blocked account is told why and nothing is sent (the TV passes the desktop gate)', async () => {
    const backend = vpnBackend([{ status: 'idle' }]);
    setTransport(backend);
    const told: string[] = [];
    const user = { email: 'a@b.test', expired_at: 1 };
    const { result } = renderHook(() =>
      usePlatformConnection({ ...clockedOptions('android-tv'), platform: 'tv', blockedReason: () => serviceStatus(user).blockedReason, onConnectBlocked: (r) => told.push(r) }),
    );
    await waitFor(() => expect(backend.count('plugin:vpn|getVpnStatus')).toBe(1));
    const before = backend.calls.length;
    let ok = true;
    await act(async () => {
      ok = await result.current.connect({ id: 'JP', country: 'Japan', flagCode: 'JP' }, { name: 'HK 1' });
    });
    expect([ok, told, backend.calls.length - before, result.current.state]).toEqual([false, ['status_expired'], 0, 'disconnected']);
  });

  it('repairs a missing configuration once by fetching the subscription; a short one is refused', async () => {
    let tries = 0;
    const backend = vpnBackend([{ running: true, status: 'connected' }])
      .on('get_config_content', () => {
        if (tries++ === 0) throw appError('E5003', 'config', 'not_found');
        return 'too short';
      })
      .on('fetch_and_save_subscription', () => ({}));
    setTransport(backend);
    const { result } = renderHook(() => usePlatformConnection(clockedOptions('android')));
    await act(async () => {
      await result.current.connect(null, null);
    });
    expect(backend.count('fetch_and_save_subscription')).toBe(1);
    expect(result.current.error).toBe('config_invalid');
    expect(backend.count('plugin:vpn|startVpn')).toBe(0);
  });

  it('a disconnect the VPN refuses returns to connected while it still runs', async () => {
    const backend = vpnBackend([{ running: true, status: 'connected' }]);
    setTransport(backend);
    const { result } = renderHook(() => usePlatformConnection(clockedOptions('android')));
    await act(async () => {
      await result.current.connect(null, null);
    });
    backend.on('plugin:vpn|stopVpn', () => {
      throw 'refused';
    });
    await act(async () => {
      await result.current.disconnect();
    });
    expect(result.current.state).toBe('connected');
    act(() => backend.emit('vpn-status-changed', { status: 'disconnected', running: false }));
    expect(result.current.state).toBe('disconnected');
  });
});

describe('core preparation', () => {
  it('hands the configuration to the VPN service once, again on a subscription change, never on the desktop', async () => {
    const backend = new FakeBackend()
      .on('get_config_content', () => config)
      .on('plugin:vpn|setConfig', () => null)
      .on('plugin:vpn|initCore', () => ({ message: 'ok', success: true }));
    setTransport(backend);
    const { result, rerender } = renderHook((p: { os: string; app: boolean }) => usePlatformCoreInit({ os: p.os, viewIsApp: p.app, fetchSubscription: async () => {} }), {
      initialProps: { os: 'android', app: false },
    });
    expect(backend.count('plugin:vpn|initCore')).toBe(1);
    rerender({ os: 'android', app: true });
    await waitFor(() => expect(result.current.corePrepared).toBe(true));
    expect(backend.calls.find((c) => c.name === 'plugin:vpn|setConfig')?.args).toEqual({ content: config });
    rerender({ os: 'android', app: true });
    expect(backend.count('plugin:vpn|setConfig')).toBe(1);
    act(() => subscriptionEvents.emit());
    await waitFor(() => expect(backend.count('plugin:vpn|setConfig')).toBe(2));
    act(() => result.current.resetCore());
    expect(result.current.corePrepared).toBe(false);

    const desk = new FakeBackend().on('plugin:vpn|initCore', () => null);
    setTransport(desk);
    renderHook(() => usePlatformCoreInit({ os: 'linux', viewIsApp: true, fetchSubscription: async () => {} }));
    await new Promise((r) => setTimeout(r, 20));
    expect(desk.count('get_config_content')).toBe(0);
  });

  it('an initCore answer without success leaves the core unprepared, so the next change tries again', async () => {
    let success = false;
    const backend = new FakeBackend()
      .on('get_config_content', () => config)
      .on('plugin:vpn|setConfig', () => null)
      .on('plugin:vpn|initCore', () => ({ message: 'not ready', success }));
    setTransport(backend);
    const { result } = renderHook(() => usePlatformCoreInit({ os: 'android-tv', viewIsApp: true, fetchSubscription: async () => {} }));
    await waitFor(() => expect(backend.count('plugin:vpn|initCore')).toBe(2));
    expect(result.current.corePrepared).toBe(false);
    success = true;
    act(() => subscriptionEvents.emit());
    await waitFor(() => expect(result.current.corePrepared).toBe(true));
    expect(backend.count('plugin:vpn|setConfig')).toBe(2);
  });
});

describe('remote control', () => {
  it('reads the key table and moves to the nearest element in the pressed direction', () => {
    expect(['ArrowUp', 'Dpad-center', ' ', 'GoBack', 'Menu', 'x'].map(tvKey)).toEqual(['UP', 'ENTER', 'ENTER', 'BACK', 'MENU', null]);
    const box = (left: number, top: number) => ({ left, top, right: left + 100, bottom: top + 50 });
    const from = box(100, 100);
    const candidates = [box(100, 300), box(230, 130), box(400, 100), box(100, 20)];
    expect(nextInDirection(from, candidates, 'DOWN')).toBe(0);
    expect(nextInDirection(from, candidates, 'RIGHT')).toBe(1); // gap 30 + half of 30 across beats gap 200
    expect(nextInDirection(from, candidates, 'UP')).toBe(3);
    expect(nextInDirection(from, candidates, 'LEFT')).toBe(-1);
  });

  it('scales the 1920 x 1080 screen by the smaller side and keeps the last scale for nonsense', () => {
    expect(tvScale(960, 1080, 1)).toBe(0.5);
    expect(tvScale(3840, 1080, 1)).toBe(1);
    expect(tvScale(0, 1080, 0.7)).toBe(0.7);
    expect(tvScale(Number.NaN, 1080, 0.7)).toBe(0.7);
  });
});

describe('pairing', () => {
  it('fills all six fields from a pasted text of digits and blanks', () => {
    expect(applyPaste(Array(6).fill(''), '1 2 3 4 5 6')).toEqual({ digits: ['1', '2', '3', '4', '5', '6'], focus: 5 });
    expect(applyPaste(Array(6).fill(''), 'ab12')).toEqual({ digits: ['1', '2', '', '', '', ''], focus: 2 });
  });

  it('encodes the pairing link', () => {
    expect(pairingLink({ addresses: ['192.168.1.5'], port: 38888, code: '123456' })).toBe('pexoraapp://pair?ip=192.168.1.5&port=38888&code=123456');
    expect(pairingLink({ addresses: [], port: 38889, code: '000001' })).toBe('pexoraapp://pair?ip=unknown&port=38889&code=000001');
  });

  it('the TV shows the code and its QR link, signs in after pairing, and stops the service when left', async () => {
    let paired = false;
    const backend = new FakeBackend()
      .on('start_pairing_service', () => ({ code: '123456', port: 38888, addresses: ['10.0.0.7'], validSeconds: 300 }))
      .on('poll_pairing_result', () => (paired ? { paired: true, token: 'tok', email: 'tv@b.test', validSeconds: 200 } : { paired: false, validSeconds: 250 }))
      .on('check_session', () => false)
      .on('stop_pairing_service', () => null);
    const onSignedIn = vi.fn();
    const view = renderWith(backend, <TvPairingScreen onSignedIn={onSignedIn} onBack={() => {}} timing={{ pollMs: 20, successDelayMs: 10 }} />);
    const qr = await screen.findByTestId('tv-qr');
    expect(qr.getAttribute('data-link')).toBe('pexoraapp://pair?ip=10.0.0.7&port=38888&code=123456');
    expect(qr.querySelector('svg')).not.toBeNull();
    expect(screen.getByTestId('tv-code').textContent).toBe('123456');
    await waitFor(() => expect(screen.getByTestId('tv-seconds-left').textContent).toBe('Expires in 250s'));
    paired = true;
    await waitFor(() => expect(onSignedIn).toHaveBeenCalled());
    expect(onSignedIn.mock.calls[0][0]).toMatchObject({ email: 'tv@b.test', uuid: 'tok', subscribe_token: 'tok', transfer_enable: 0, banned: false });
    view.unmount();
    expect(backend.count('stop_pairing_service')).toBe(1);
  });

  it('an expired code shows the time-out, and refreshing starts a new one', async () => {
    let round = 0;
    const backend = new FakeBackend()
      .on('start_pairing_service', () => ({ code: String(100000 + ++round), port: 38888, addresses: ['10.0.0.7'], validSeconds: 300 }))
      .on('poll_pairing_result', () => {
        throw '配对码已过期';
      })
      .on('stop_pairing_service', () => null);
    renderWith(backend, <TvPairingScreen onSignedIn={() => {}} onBack={() => {}} timing={{ pollMs: 20, successDelayMs: 10 }} />);
    await screen.findByTestId('tv-pairing-timeout');
    act(() => screen.getByTestId('tv-pairing-refresh').click());
    await waitFor(() => expect(screen.getByTestId('tv-code').textContent).toBe('100002'));
  });

  it('the TV shows the new code a poll brings after wrong codes voided the old one', async () => {
    let code = '123456';
    const backend = new FakeBackend()
      .on('start_pairing_service', () => ({ code: '123456', port: 38888, addresses: ['10.0.0.7'], validSeconds: 300 }))
      .on('poll_pairing_result', () => ({ code, port: 38888, addresses: ['10.0.0.7'], paired: false, validSeconds: 240 }))
      .on('stop_pairing_service', () => null);
    renderWith(backend, <TvPairingScreen onSignedIn={() => {}} onBack={() => {}} timing={{ pollMs: 20, successDelayMs: 10 }} />);
    await waitFor(() => expect(screen.getByTestId('tv-seconds-left').textContent).toBe('Expires in 240s'));
    expect(screen.getByTestId('tv-code').textContent).toBe('123456');
    code = '654321';
    await waitFor(() => expect(screen.getByTestId('tv-code').textContent).toBe('654321'));
    expect(screen.getByTestId('tv-qr').getAttribute('data-link')).toBe('pexoraapp://pair?ip=10.0.0.7&port=38888&code=654321');
  });

  it('the phone finds the TV, takes the code and sends its session to the TV', async () => {
    const backend = new FakeBackend()
      .on('scan_for_tv', () => ({ ip: '10.0.0.7', port: 38888 }))
      .on('check_session', () => ({ email: 'me@b.test', uuid: 'u-1', subscribe_token: 'sub-1' }));
    const post = vi.fn(async () => ({ success: false, message: '配对码错误' }));
    renderWith(backend, <TvPairingDialog open onClose={() => {}} post={post} />);
    const first = await screen.findByTestId('pair-digit-0');
    expect(backend.calls.find((c) => c.name === 'scan_for_tv')?.args).toEqual({ timeoutMs: 200 });
    fireEvent.paste(first, { clipboardData: { getData: () => '6 5 4 3 2 1' } });
    act(() => screen.getByTestId('pair-authorize').click());
    await screen.findByTestId('pair-failed');
    expect(screen.getByTestId('pair-failed').textContent).toBe('配对码错误');
    expect(post).toHaveBeenCalledWith('http://10.0.0.7:38888/pairing/authorize', { code: '654321', token: 'sub-1', email: 'me@b.test' });
  });
});

describe('phone dashboard figures', () => {
  it('counts whole days up and the session usage from totals or speeds', () => {
    const now = Date.UTC(2026, 0, 1);
    expect(daysLeft(now / 1000 + 86_400 * 1.2, now)).toBe('2');
    expect(daysLeft(null, now)).toBe('∞');
    expect(nextSessionUsage(100, { upload_total: 30, download_total: 40 })).toBe(100);
    expect(nextSessionUsage(10, { upload_total: 30, download_total: 40 })).toBe(70);
    expect(nextSessionUsage(10, { upload_speed: 5, download_speed: 6 })).toBe(21);
  });
});

describe('phone dashboard', () => {
  it.each([
    [{ banned: true }, 'status_banned'],
    [{ expired_at: 1 }, 'status_expired'],
    [{ transfer_enable: 10, upload_traffic: 4, download_traffic: 6 }, 'status_traffic_exhausted'],
    [{ transfer_enable: 10, upload_traffic: 4, expired_at: 4_000_000_000 }, null],
  ])('blocks connecting for %j with %s', (user, reason) => {
    expect(blockedReason(user)).toBe(reason);
  });

  it('an expired account is not connected but sent to the shop', async () => {
    const backend = new FakeBackend().on('fetch_plans', () => []).on('fetch_orders', () => []);
    const connection = { state: 'disconnected', location: null, node: null, connect: vi.fn(), disconnect: vi.fn(), cancel: vi.fn() };
    renderWith(backend, inApp(<MobileDashboard user={{ email: 'a@b.test', expired_at: 1 }} os="android" connection={connection as never} onLogout={() => {}} fetchSubscription={async () => {}} />));
    act(() => screen.getByTestId('phone-connect').click());
    await waitFor(() => expect(document.querySelector('[data-view="phone-dashboard"]')?.getAttribute('data-tab')).toBe('shop'));
    expect(connection.connect).not.toHaveBeenCalled();
  });

  it('shows the account alert as the desktop does; its action opens the shop', async () => {
    const backend = new FakeBackend().on('fetch_plans', () => []).on('fetch_orders', () => []);
    renderWith(backend, inApp(<MobileDashboard user={{ email: 'a@b.test', expired_at: 1 }} os="android" connection={{ state: 'disconnected' } as never} onLogout={() => {}} fetchSubscription={async () => {}} />));
    const alert = screen.getByRole('alert');
    expect(alert.getAttribute('data-alert')).toBe('expired');
    act(() => alert.querySelector<HTMLButtonElement>('.alert-action')!.click());
    expect(document.querySelector('[data-view="phone-dashboard"]')?.getAttribute('data-tab')).toBe('shop');
  });
});

describe('the map on the phone and the TV', () => {
  const grouped = { countries: [{ code: 'JP', name: 'Japan' }, { code: 'US', name: 'United States' }], nodesByCountry: { JP: [{ name: 'jp-1' }] }, totalCount: 1 };
  const mapBackend = () =>
    new FakeBackend()
      .on('get_real_ip', () => ({ ip: '203.0.113.7', countryCode: 'CN' }))
      .on('get_nodes_grouped_by_country', () => grouped)
      .on('get_proxy_mode', () => 'rule')
      .on('fetch_plans', () => [])
      .on('fetch_orders', () => []);
  const connection = {
    state: 'connected',
    location: { id: 'JP', country: 'Japan', flagCode: 'JP' },
    node: { name: 'jp-1' },
    proxyIp: { ip: '198.51.100.9', countryCode: 'JP' },
    connect: vi.fn(),
    disconnect: vi.fn(),
    cancel: vi.fn(),
    reset: vi.fn(),
  };
  const expected = { state: 'connected', locationId: 'JP', exitCountry: 'JP', realCountry: 'CN', countries: ['JP', 'US'] };

  it('the phone home shows the connection on the map: state, chosen location, exit and own country, the node countries', async () => {
    renderWith(mapBackend(), inApp(<MobileDashboard user={{ email: 'a@b.test' }} os="android" connection={connection as never} onLogout={() => {}} fetchSubscription={async () => {}} />));
    await waitFor(() => expect(mapProps.at(-1)).toEqual(expected));
    expect(screen.getByTestId('phone-home').contains(screen.getByTestId('map'))).toBe(true);
  });

  it('the TV main screen shows the same behind its navigation', async () => {
    renderWith(
      mapBackend(),
      <ThemeProvider>
        <TVFocusProvider>{inApp(<TvMain user={{ email: 'a@b.test' }} connection={connection as never} onLogout={() => {}} fetchSubscription={async () => {}} />)}</TVFocusProvider>
      </ThemeProvider>,
    );
    await waitFor(() => expect(mapProps.at(-1)).toEqual(expected));
  });

  it('the node list and the advanced settings switch the proxy mode; global first points GLOBAL at the main group', async () => {
    const backend = mapBackend()
      .on('get_proxy_groups', () => [
        { name: 'GLOBAL', type: 'Selector', all: ['DIRECT', 'Proxy'], now: 'DIRECT' },
        { name: 'Proxy', type: 'Selector', all: ['jp-1'], now: 'jp-1' },
      ])
      .on('select_proxy', () => null)
      .on('set_proxy_mode', () => null);
    renderWith(backend, inApp(<MobileDashboard user={{ email: 'a@b.test' }} os="linux" connection={connection as never} onLogout={() => {}} fetchSubscription={async () => {}} />));
    act(() => screen.getByTestId('tab-countries').click());
    await waitFor(() => expect(screen.getByTestId('phone-mode-global')).toHaveProperty('disabled', false));
    act(() => screen.getByTestId('phone-mode-global').click());
    await waitFor(() => expect(screen.getByTestId('phone-modes').getAttribute('data-mode')).toBe('global'));
    expect(backend.calls.filter((c) => c.name === 'select_proxy' || c.name === 'set_proxy_mode').map((c) => [c.name, c.args])).toEqual([
      ['select_proxy', { group: 'GLOBAL', proxy: 'Proxy' }],
      ['set_proxy_mode', { mode: 'global' }],
    ]);
    act(() => screen.getByTestId('tab-settings').click());
    act(() => screen.getByTestId('phone-advanced').click());
    const overlay = screen.getByTestId('overlay-advanced-settings');
    await waitFor(() => expect(overlay.querySelector('[data-testid="phone-modes"]')?.getAttribute('data-mode')).toBe('rule'));
    expect(overlay.querySelector('[data-testid="export-logs"]')).not.toBeNull();
  });
});

describe('the phone node list', () => {
  const grouped = {
    countries: [
      { code: 'JP', name: 'Japan', flag: '' },
      { code: 'US', name: 'United States', flag: '' },
    ],
    nodesByCountry: { JP: [{ name: 'jp-1' }, { name: 'jp-2' }], US: [{ name: 'us-1' }] },
    totalCount: 3,
    protocolStats: [],
  };
  const now = { firstTestMs: 0, iosFirstTestMs: 0, refreshTestMs: 0 };
  const backend = () =>
    new FakeBackend()
      .on('get_nodes_grouped_by_country', () => grouped)
      .on('get_real_ip', () => ({ ip: '203.0.113.7' }))
      .on('get_proxy_mode', () => 'rule')
      .on('test_group_delay', () => null)
      .on('test_all_delay', () => ({ results: [{ name: 'jp-1', delay: 320 }, { name: 'jp-2', delay: 80 }, { name: 'us-1', delay: -1 }] }));
  const conn = (state: string) => ({ state, location: null, node: null, proxyIp: null, connect: vi.fn(async () => true), disconnect: vi.fn(), cancel: vi.fn() });
  const show = (b: FakeBackend, os: string, connection: ReturnType<typeof conn>, fetchSubscription = async () => {}) =>
    renderWith(b, inApp(<MobileDashboard user={{ email: 'a@b.test' }} os={os} connection={connection as never} onLogout={() => {}} fetchSubscription={fetchSubscription} timing={now} />));

  it('tests the delays once the nodes are known and shows each country its best one', async () => {
    const b = backend();
    show(b, 'android', conn('disconnected'));
    await waitFor(() => expect(b.count('test_all_delay')).toBe(1));
    act(() => screen.getByTestId('tab-countries').click());
    await waitFor(() => expect(screen.getByTestId('phone-country-JP').textContent).toContain('80ms'));
    // a country whose only node timed out shows no figure
    expect(screen.getByTestId('phone-country-US').textContent).not.toContain('ms');
    // the button runs a forced test even with a fresh cache
    act(() => screen.getByTestId('phone-test-delay').click());
    await waitFor(() => expect(b.count('test_all_delay')).toBe(2));
    expect(screen.getByTestId('phone-test-delay').textContent).toBe(' Test latency');
  });

  it('on iOS tests only while connected; disconnected, the button connects instead', async () => {
    const b = backend();
    const offline = conn('disconnected');
    const view = show(b, 'ios', offline);
    act(() => screen.getByTestId('tab-countries').click());
    await waitFor(() => expect(screen.getByTestId('phone-country-JP')).toBeTruthy());
    expect(b.count('test_all_delay')).toBe(0);
    expect(screen.getByTestId('phone-test-delay').textContent).toBe(' Connect first to test latency');
    act(() => screen.getByTestId('phone-test-delay').click());
    expect(offline.connect).toHaveBeenCalledWith(null, null);
    expect(b.count('test_all_delay')).toBe(0);
    view.rerender(
      <LanguageProvider>
        <OssConfigProvider initial={{ bestApi: 'https://api.test' }}>
          <ToastProvider defaultDuration={0}>
            {inApp(<MobileDashboard user={{ email: 'a@b.test' }} os="ios" connection={conn('connected') as never} onLogout={() => {}} fetchSubscription={async () => {}} timing={now} />)}
          </ToastProvider>
        </OssConfigProvider>
      </LanguageProvider>,
    );
    await waitFor(() => expect(b.count('test_all_delay')).toBe(1));
  });

  it('pulling the list down fetches the subscription, reloads the nodes and runs a forced test', async () => {
    const b = backend();
    const fetched = vi.fn(async () => {});
    show(b, 'android', conn('disconnected'), fetched);
    await waitFor(() => expect(b.count('test_all_delay')).toBe(1));
    act(() => screen.getByTestId('tab-countries').click());
    const box = screen.getByTestId('phone-countries').parentElement!;
    const loads = b.count('get_nodes_grouped_by_country');
    fireEvent.touchStart(box, { touches: [{ clientY: 0 }] });
    fireEvent.touchMove(box, { touches: [{ clientY: 200 }] });
    fireEvent.touchEnd(box);
    await waitFor(() => expect(b.count('test_all_delay')).toBe(2));
    expect(fetched).toHaveBeenCalledTimes(1);
    expect(b.count('get_nodes_grouped_by_country')).toBe(loads + 1);
  });
});

describe('the phone support overlay', () => {
  const open = (config: Record<string, unknown>) => {
    const b = new FakeBackend().on('get_nodes_grouped_by_country', () => null).on('get_real_ip', () => ({})).on('open_external_url', () => null);
    renderWith(
      b,
      inApp(<MobileDashboard user={{ email: 'a@b.test', uuid: 'u-1' }} os="android" connection={{ state: 'disconnected' } as never} onLogout={() => {}} fetchSubscription={async () => {}} />),
      config,
    );
    act(() => screen.getByTestId('tab-settings').click());
    act(() => screen.getByTestId('phone-support').click());
    return b;
  };

  it('frames the chat the site names for this user; a frame that does not load offers a retry that loads it again', async () => {
    vi.useFakeTimers();
    open({ crispId: 'site-42' });
    const frame = () => screen.getByTestId('support-overlay').querySelector('iframe');
    const src = new URL(frame()!.getAttribute('src')!);
    expect([src.origin + src.pathname, src.searchParams.get('website_id'), src.searchParams.get('user_email')]).toEqual(['https://go.crisp.chat/chat/embed/', 'site-42', 'a@b.test']);
    expect(frame()!.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups');
    expect(screen.getByTestId('support-overlay').getAttribute('data-phase')).toBe('loading');
    act(() => void vi.advanceTimersByTime(supportLoadLimitMs - 1));
    expect(screen.getByTestId('support-overlay').getAttribute('data-phase')).toBe('loading');
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.getByTestId('support-overlay').getAttribute('data-phase')).toBe('failed');
    act(() => screen.getByTestId('support-retry').click());
    expect(screen.getByTestId('support-overlay').getAttribute('data-phase')).toBe('loading');
    fireEvent.load(frame()!);
    act(() => void vi.advanceTimersByTime(supportLoadLimitMs));
    expect(screen.getByTestId('support-overlay').getAttribute('data-phase')).toBe('ready');
  });

  it('reloads a frame that was hidden for more than five minutes, not one hidden briefly', async () => {
    open({ crispId: 'https://chat.example.test/room' });
    const frame = () => screen.getByTestId('support-overlay').querySelector('iframe')!;
    fireEvent.load(frame());
    let clock = 1_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => clock);
    let visibility = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility as DocumentVisibilityState);
    const flip = (v: string, advance: number) => {
      visibility = v;
      clock += advance;
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
    };
    const first = frame();
    flip('hidden', 0);
    flip('visible', 60_000);
    expect(frame()).toBe(first);
    flip('hidden', 0);
    flip('visible', 5 * 60_000 + 1);
    expect(frame()).not.toBe(first);
    expect(screen.getByTestId('support-overlay').getAttribute('data-phase')).toBe('loading');
  });

  it('a messenger address that refuses frames is only opened outside', async () => {
    const b = open({ crispId: 'https://t.me/some_support' });
    expect(screen.getByTestId('support-overlay').querySelector('iframe')).toBeNull();
    await waitFor(() => expect(b.calls.find((c) => c.name === 'open_external_url')?.args).toEqual({ url: 'https://t.me/some_support?email=a%40b.test&uuid=u-1' }));
  });
});
