import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useProxyMode } from '../src/hooks/useProxyMode';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { setTransport } from '../src/lib/bridge';
import { resetPlatformInfoForTests } from '../src/lib/platform';
import RulesPanel from '../src/panels/RulesPanel';
import { proxyEndpoint } from '../src/panels/ProxyToolsPanel';
import { NodeDelaysProvider, useNodeDelays } from '../src/providers/NodeDelaysProvider';
import { ToastProvider } from '../src/providers/ToastProvider';
import { FakeBackend } from './fake-transport';
import './wait-limits';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  setTransport(undefined);
  resetPlatformInfoForTests();
});

describe('node delays', () => {
  let delays: ReturnType<typeof useNodeDelays>;
  function Probe() {
    delays = useNodeDelays();
    return null;
  }

  it('merges the result events in batches while the test runs, then takes the reply; a second test shares the first', async () => {
    vi.useFakeTimers();
    let finish: (v: unknown) => void = () => {};
    const b = new FakeBackend()
      .on('test_group_delay', () => ({}))
      .on('test_all_delay', () => new Promise((r) => (finish = r)));
    setTransport(b);
    render(
      <NodeDelaysProvider>
        <Probe />
      </NodeDelaysProvider>,
    );
    let first!: Promise<void>;
    act(() => {
      first = delays.testAllDelays();
    });
    const second = delays.testAllDelays(true);
    expect(b.count('test_all_delay')).toBe(1);
    expect(b.calls.map((c) => [c.name, c.args])).toEqual([
      ['test_group_delay', { group: 'GLOBAL', timeout: 5000 }],
      ['test_all_delay', { timeout: 5000 }],
    ]);
    act(() => {
      b.emit('delay-result', { name: 'a', delay: 80 });
      b.emit('delay-result', { name: 'b', delay: 0 });
      b.emit('delay-result', { name: 'c', delay: -1 });
    });
    expect(delays.getDelay('a')).toBeUndefined();
    act(() => void vi.advanceTimersByTime(300));
    expect([delays.getDelay('a'), delays.getDelay('b'), delays.getDelayDisplay('c')?.text]).toEqual([80, undefined, 'timeout']);
    expect(delays.testing).toBe(true);
    await act(async () => {
      finish({ results: [{ name: 'a', delay: 90 }, { name: 'd', delay: -1 }, { name: 'e', delay: 0 }] });
      await first;
      await second;
    });
    expect([...delays.delays.entries()]).toEqual([
      ['a', 90],
      ['d', -1],
    ]);
    expect(delays.isCacheValid).toBe(true);
    // a valid cache is reused
    await act(() => delays.testAllDelays());
    expect(b.count('test_all_delay')).toBe(1);
  });

  it('all failures: every node times out and there is no fastest delay', async () => {
    const b = new FakeBackend().on('test_group_delay', () => ({})).on('test_all_delay', () => ({ results: [{ name: 'a', delay: -1 }, { name: 'b', delay: -1 }] }));
    setTransport(b);
    render(
      <NodeDelaysProvider>
        <Probe />
      </NodeDelaysProvider>,
    );
    await act(() => delays.testAllDelays(true));
    const node = (name: string) => ({ name, protocol: 'ss', server: '', port: 1, countryCode: 'HK' });
    expect(delays.getFastestDelay()).toBeNull();
    expect(delays.getTopNLowestLatency([node('a'), node('b')], 3)).toEqual([]);
    expect(delays.getCountryBestNode([node('a'), node('b')])?.name).toBe('a');
  });
});

describe('proxy mode', () => {
  let mode: ReturnType<typeof useProxyMode>;
  function Probe() {
    mode = useProxyMode();
    return null;
  }
  const groups = (now: string) => [
    { name: 'GLOBAL', type: 'Selector', all: ['DIRECT', 'REJECT', 'Proxy', 'hk'], now },
    { name: 'Proxy', type: 'Selector', all: ['hk'], now: 'hk' },
  ];

  it.each([
    ['Proxy', []],
    ['DIRECT', [{ group: 'GLOBAL', proxy: 'Proxy' }]],
  ])('switching to global with GLOBAL on %s selects %j', async (now, selects) => {
    const b = new FakeBackend().on('get_proxy_mode', () => 'rule').on('get_proxy_groups', () => groups(now)).on('select_proxy', () => null).on('set_proxy_mode', () => null);
    setTransport(b);
    render(<Probe />);
    await waitFor(() => expect(mode.loading).toBe(false));
    await act(() => mode.setMode('global'));
    expect(b.calls.filter((c) => c.name === 'select_proxy').map((c) => c.args)).toEqual(selects);
    expect(b.calls.at(-1)).toEqual({ name: 'set_proxy_mode', args: { mode: 'global' } });
    expect(mode.mode).toBe('global');
  });

  const platform = (os: string) => ({ platform: os === 'windows' ? 'desktop' : 'mobile', os, arch: 'x86_64', version: '1', isMobile: os !== 'windows', isTv: false, isDesktop: os === 'windows' });
  const modeCalls = (b: FakeBackend) => b.calls.filter((c) => c.name !== 'get_proxy_mode' && c.name !== 'get_platform_info');

  it.each([
    ['windows', [{ name: 'set_proxy_mode', args: { mode: 'direct' } }]],
    ['android', [{ name: 'set_proxy_mode_android', args: { mode: 'direct' } }, { name: 'plugin:vpn|reloadConfig', args: {} }]],
    ['android-tv', [{ name: 'set_proxy_mode_android', args: { mode: 'direct' } }, { name: 'plugin:vpn|reloadConfig', args: {} }]],
  ])('on %s the switch sends %j', async (os, calls) => {
    const b = new FakeBackend()
      .on('get_platform_info', () => platform(os))
      .on('get_proxy_mode', () => 'rule')
      .on('set_proxy_mode', () => null)
      .on('set_proxy_mode_android', () => null)
      .on('plugin:vpn|reloadConfig', () => ({ success: true, message: null }));
    setTransport(b);
    render(<Probe />);
    await waitFor(() => expect(mode.loading).toBe(false));
    await act(() => mode.setMode('direct'));
    expect(modeCalls(b)).toEqual(calls);
    expect(mode.mode).toBe('direct');
  });

  it.each([
    ['a refused reload with its message', () => ({ success: false, message: 'VPN not running' }), 'VPN not running'],
    ['a refused reload without a message', () => ({ success: false, message: '' }), 'reloadConfig failed'],
    ['a failed reload call', () => { throw 'E2002: plugin refused'; }, 'E2002: plugin refused'],
  ])('on Android %s fails the switch and keeps the mode', async (_, reload, failure) => {
    const b = new FakeBackend()
      .on('get_platform_info', () => platform('android'))
      .on('get_proxy_mode', () => 'rule')
      .on('set_proxy_mode_android', () => null)
      .on('plugin:vpn|reloadConfig', reload);
    setTransport(b);
    render(<Probe />);
    await waitFor(() => expect(mode.loading).toBe(false));
    let outcome: unknown = 'resolved';
    await act(() => mode.setMode('direct').catch((e: unknown) => void (outcome = e instanceof Error ? e.message : e)));
    expect(outcome).toBe(failure);
    expect(mode.mode).toBe('rule');
    expect(mode.switching).toBe(false);
  });

  it('on Android a refused mode write skips the reload', async () => {
    const b = new FakeBackend()
      .on('get_platform_info', () => platform('android'))
      .on('get_proxy_mode', () => 'rule')
      .on('set_proxy_mode_android', () => {
        throw 'core not running';
      })
      .on('plugin:vpn|reloadConfig', () => ({ success: true }));
    setTransport(b);
    render(<Probe />);
    await waitFor(() => expect(mode.loading).toBe(false));
    await expect(act(() => mode.setMode('direct'))).rejects.toBe('core not running');
    expect(b.count('plugin:vpn|reloadConfig')).toBe(0);
    expect(mode.mode).toBe('rule');
  });

  it('a failed switch leaves the mode and reports the failure', async () => {
    const b = new FakeBackend().on('get_proxy_mode', () => 'direct').on('set_proxy_mode', () => {
      throw 'refused';
    });
    setTransport(b);
    render(<Probe />);
    await waitFor(() => expect(mode.mode).toBe('direct'));
    await expect(act(() => mode.setMode('rule'))).rejects.toBe('refused');
    expect(mode.mode).toBe('direct');
  });
});

describe('proxy tools', () => {
  it('shows the loopback address unless LAN access is on', () => {
    expect(proxyEndpoint(null, []).http).toBe('http://127.0.0.1:7890');
    const lan = proxyEndpoint({ mixedPort: 7899, allowLan: true }, ['192.168.1.5', '10.0.0.2']);
    expect([lan.http, lan.socks, lan.socksh]).toEqual(['http://192.168.1.5:7899', 'socks5://192.168.1.5:7899', 'socks5h://192.168.1.5:7899']);
    expect(lan.exports.join(' && ')).toBe('export http_proxy=http://192.168.1.5:7899 && export https_proxy=http://192.168.1.5:7899 && export all_proxy=socks5://192.168.1.5:7899');
    expect(proxyEndpoint({ allowLan: true }, []).host).toBe('192.168.x.x');
  });
});

describe('rules panel', () => {
  const panel = () =>
    render(
      <LanguageProvider>
        <ToastProvider>
          <RulesPanel user={null} onClose={() => {}} onOpen={() => {}} onSupport={() => {}} />
        </ToastProvider>
      </LanguageProvider>,
    );

  it('draws only the rows in view of 50,000 and filters them; a MATCH rule with REJECT goes first', async () => {
    let saved: unknown;
    const rules = Array.from({ length: 50_000 }, (_, i) => ({ type: 'DomainSuffix', payload: `site${i}.example`, proxy: 'Proxy' }));
    const b = new FakeBackend()
      .on('get_core_status', () => ({ running: true }))
      .on('get_rules', () => rules)
      .on('get_custom_rules', () => ({ prepend: [], append: ['DOMAIN,x.example,DIRECT'], delete: [] }))
      .on('get_proxy_groups', () => [])
      .on('save_custom_rules', (args) => {
        saved = args.rules;
        return null;
      });
    setTransport(b);
    const { container } = panel();
    await waitFor(() => expect(screen.getByTestId('rule-count').textContent).toBe('50,000'));
    expect(container.querySelectorAll('.rule-row').length).toBeLessThan(60);
    fireEvent.change(screen.getByTestId('rule-search'), { target: { value: 'SITE4999' } });
    await waitFor(() => expect(screen.getByTestId('rule-count').textContent).toBe('11'));

    fireEvent.click(screen.getByTestId('add-rule'));
    fireEvent.click(screen.getByTestId('rule-type'));
    fireEvent.click(container.querySelector('[data-rule-type="MATCH"]')!);
    expect((screen.getByTestId('rule-content') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('rule-policy'));
    fireEvent.click(container.querySelector('[data-policy="REJECT"]')!);
    fireEvent.click(screen.getByTestId('rule-save'));
    await waitFor(() => expect(saved).toEqual({ prepend: ['MATCH,REJECT'], append: ['DOMAIN,x.example,DIRECT'], delete: [] }));
    await waitFor(() => expect(b.count('get_rules')).toBe(2));
  });

  it('with the core stopped offers to start it: start, wait, reload, then the rules', async () => {
    let running = false;
    const b = new FakeBackend()
      .on('get_core_status', () => ({ running }))
      .on('get_custom_rules', () => {
        throw 'no file';
      })
      .on('start_core', () => {
        running = true;
        return null;
      })
      .on('wait_api_ready', () => true)
      .on('reload_config', () => null)
      .on('get_rules', () => [{ type: 'Match', payload: '', proxy: 'DIRECT' }]);
    setTransport(b);
    panel();
    await waitFor(() => expect(screen.getByTestId('rules-error').textContent).toContain('The proxy core is not running'));
    fireEvent.click(screen.getByTestId('start-core'));
    await waitFor(() => expect(screen.getByTestId('rule-count').textContent).toBe('1'));
    expect(b.calls.map((c) => c.name).filter((n) => n !== 'get_custom_rules' && n !== 'log_frontend_message')).toEqual(['get_core_status', 'start_core', 'wait_api_ready', 'reload_config', 'get_rules']);
    expect(b.calls.find((c) => c.name === 'wait_api_ready')?.args).toEqual({ timeoutMs: 5000 });
  });
});

describe('window visibility and alerts', () => {
  it('follows the shell event and marks the body while hidden', async () => {
    const { useWindowVisibility } = await import('../src/hooks/useWindowVisibility');
    let visible = true;
    function Probe() {
      visible = useWindowVisibility();
      return null;
    }
    const b = new FakeBackend();
    setTransport(b);
    render(<Probe />);
    act(() => b.emit('window-visibility', { visible: false }));
    expect([visible, document.body.classList.contains('window-hidden')]).toEqual([false, true]);
    act(() => b.emit('window-visibility', { visible: true }));
    expect([visible, document.body.classList.contains('window-hidden')]).toEqual([true, false]);
  });

  it('a warning can be closed and stays closed; a critical alert cannot', async () => {
    const { ServiceAlerts } = await import('../src/components/ServiceAlerts');
    const { serviceStatus } = await import('../src/hooks/useServiceStatus');
    setTransport(new FakeBackend());
    const onAction = vi.fn();
    const warning = serviceStatus({ transfer_enable: 100, upload_traffic: 95, expired_at: null });
    const view = render(
      <LanguageProvider>
        <ServiceAlerts status={warning} onAction={onAction} />
      </LanguageProvider>,
    );
    expect(view.container.querySelector('[data-alert="traffic_90"]')?.textContent).toContain('95%');
    fireEvent.click(view.container.querySelector('.alert-action')!);
    expect(onAction).toHaveBeenCalledTimes(1);
    fireEvent.click(view.container.querySelector('[data-alert] .icon-button')!);
    expect(view.container.querySelector('[data-alert]')).toBeNull();
    view.rerender(
      <LanguageProvider>
        <ServiceAlerts status={serviceStatus({ banned: true })} onAction={onAction} />
      </LanguageProvider>,
    );
    expect(view.container.querySelector('[data-alert="banned"] .icon-button')).toBeNull();
    expect(view.container.querySelector('[data-alert="banned"] .alert-action')).toBeNull();
  });
});

describe('traffic graph', () => {
  it('shows the event speeds, and in proxy mode the proxied growth over the time measured between events', async () => {
    const { TrafficGraph } = await import('../src/views/main/TrafficGraph');
    let bytes = 0;
    const b = new FakeBackend()
      .on('start_traffic_events', () => null)
      .on('stop_traffic_events', () => null)
      .on('get_connections', () => ({ connections: [{ id: 'p', chains: ['hk', 'Proxy'], upload: bytes, download: bytes * 2 }, { id: 'd', chains: ['DIRECT'], upload: bytes * 9, download: bytes * 9 }] }));
    setTransport(b);
    let now = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const view = render(
      <LanguageProvider>
        <TrafficGraph active />
      </LanguageProvider>,
    );
    expect(b.count('start_traffic_events')).toBe(1);
    act(() => b.emit('traffic-update', { upload_speed: 1024, download_speed: 3072 }));
    expect(screen.getByTestId('traffic-down').textContent).toBe('↓ 3 KB/s');
    fireEvent.click(screen.getByTestId('traffic-mode'));
    // first proxy sample: nothing to compare with yet
    await act(async () => b.emit('traffic-update', { upload_speed: 0, download_speed: 0 }));
    // two seconds later, 8 KiB more up and 16 KiB more down through the proxy
    now += 2000;
    bytes += 8192;
    await act(async () => b.emit('traffic-update', { upload_speed: 0, download_speed: 0 }));
    await waitFor(() => expect(screen.getByTestId('traffic-up').textContent).toBe('↑ 4 KB/s'));
    expect(screen.getByTestId('traffic-down').textContent).toBe('↓ 8 KB/s');
    view.unmount();
    expect(b.count('stop_traffic_events')).toBe(1);
  });
});
