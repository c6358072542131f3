import { act, cleanup, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CrashBoundary } from '../src/components/CrashScreen';
import { setTransport } from '../src/lib/bridge';
import { formatLogArgs } from '../src/lib/frontend-logger';
import { applyPlatformClass, chooseVariant, loadPlatformInfo, platformClassFromUserAgent, resetPlatformInfoForTests } from '../src/lib/platform';
import { togglePanel } from '../src/variants/panels';
import { FakeBackend } from './fake-transport';

afterEach(() => {
  cleanup();
  setTransport(undefined);
  resetPlatformInfoForTests();
});

describe('variant and platform class', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 9; AFTMM) AppleWebKit', 'tv'],
    ['Mozilla/5.0 (Linux; Android 11; BRAVIA 4K TV)', 'tv'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'mobile'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'mobile'],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/156', 'desktop'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'desktop'],
  ])('%s is the %s variant', (ua, variant) => {
    expect(chooseVariant(ua)).toBe(variant);
  });

  it('sets one platform class from the answer, or from the user agent', () => {
    const root = document.createElement('html');
    root.classList.add('platform-linux');
    applyPlatformClass(root, { platform: 'tv', os: 'android-tv', arch: '', version: '', isMobile: false, isTv: true, isDesktop: false });
    expect([...root.classList].sort()).toEqual(['platform-android', 'platform-tv']);
    expect(platformClassFromUserAgent('Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe('platform-macos');
    expect(platformClassFromUserAgent('Mozilla/5.0 (iPhone; CPU iPhone OS like Mac OS X)')).toBe('platform-ios');
    expect(platformClassFromUserAgent('Mozilla/5.0 (X11; Linux)')).toBe('platform-linux');
  });

  it('shares one platform call, answers the desktop default on failure and tries again next time', async () => {
    const backend = new FakeBackend();
    setTransport(backend);
    const [a, b] = await Promise.all([loadPlatformInfo(), loadPlatformInfo()]);
    expect(backend.count('get_platform_info')).toBe(1);
    expect(a).toEqual({ platform: 'desktop', os: 'linux', arch: '', version: '', isMobile: false, isTv: false, isDesktop: true });
    expect(b).toBe(a);
    backend.on('get_platform_info', () => ({ platform: 'desktop', os: 'windows', arch: 'x86_64', version: '10', isMobile: false, isTv: false, isDesktop: true }));
    expect((await loadPlatformInfo()).os).toBe('windows');
    await loadPlatformInfo();
    expect(backend.count('get_platform_info')).toBe(2);
  });
});

describe('frontend logger', () => {
  it('joins the arguments into one text', () => {
    const err = new TypeError('boom');
    err.stack = 'at x';
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(formatLogArgs(['Uncaught error:', err, { a: 1 }, 3, undefined, circular])).toBe(
      'Uncaught error: TypeError: boom\nat x {"a":1} 3 undefined [object Object]',
    );
  });
});

describe('crash screen', () => {
  it('catches a rendering error, logs it and renders the tree again on reload', () => {
    const backend = new FakeBackend().on('log_frontend_message', () => null);
    setTransport(backend);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    function Fragile() {
      if (fail) throw new Error('render broke');
      return <p>fine</p>;
    }
    render(<CrashBoundary><Fragile /></CrashBoundary>);
    expect(screen.getByRole('alert').textContent).toContain('应用遇到了问题');
    expect(screen.getByText('render broke')).toBeTruthy();
    const logged = backend.calls.find((c) => c.name === 'log_frontend_message');
    expect(logged?.args).toMatchObject({ level: 'error' });
    expect(String(logged?.args.message)).toMatch(/^Uncaught error: Error: render broke/);
    fail = false;
    act(() => screen.getByText('重新加载').click());
    expect(screen.getByText('fine')).toBeTruthy();
  });
});

describe('panels', () => {
  it('choosing the open panel again returns to the dashboard', () => {
    expect(togglePanel('dashboard', 'rules')).toBe('rules');
    expect(togglePanel('rules', 'rules')).toBe('dashboard');
    expect(togglePanel('rules', 'settings')).toBe('settings');
  });

  it('opens one overlay at a time from the navigation column', async () => {
    const { MainScreen } = await import('../src/views/MainScreen');
    const { LanguageProvider } = await import('../src/i18n/LanguageProvider');
    const { OssConfigProvider } = await import('../src/providers/OssConfigProvider');
    const { ToastProvider } = await import('../src/providers/ToastProvider');
    setTransport(new FakeBackend());
    function Host() {
      const [cfg] = useState({ bestApi: 'x', uiControl: { showSupport: false } });
      return <OssConfigProvider initial={cfg}><ToastProvider><MainScreen user={null} /></ToastProvider></OssConfigProvider>;
    }
    render(<LanguageProvider><Host /></LanguageProvider>);
    expect(screen.queryByTestId('nav-online_support')).toBeNull();
    act(() => screen.getByTestId('nav-rules').click());
    expect(screen.getByTestId('panel-rules')).toBeTruthy();
    act(() => screen.getByTestId('nav-settings').click());
    expect(screen.getByTestId('panel-settings')).toBeTruthy();
  });
});

describe('start-flow trace lines', () => {
  it('are kept on phones only, stamped, and cut to the last 50 past 100', async () => {
    const { initLog, initLogLines } = await import('../src/lib/init-log');
    const events: number[] = [];
    const onLog = (e: Event) => events.push((e as CustomEvent<string[]>).detail.length);
    window.addEventListener('init-log', onLog);
    initLog('desktop line', 'Mozilla/5.0 (X11; Linux x86_64)');
    expect(initLogLines()).toHaveLength(0);
    for (let i = 1; i <= 101; i++) initLog(`line ${i}`, 'Mozilla/5.0 (Linux; Android 14)');
    window.removeEventListener('init-log', onLog);
    expect(initLogLines()).toHaveLength(50);
    expect(initLogLines()[49]).toMatch(/^\[\d\d:\d\d:\d\d\] line 101$/);
    expect(initLogLines()[0]).toMatch(/ line 52$/);
    expect(events.at(99)).toBe(100);
    expect(events.at(-1)).toBe(50);
  });
});
