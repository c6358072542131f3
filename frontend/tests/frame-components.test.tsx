import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CopyLogsButton } from '../src/components/CopyLogsButton';
import { UpdateDialog } from '../src/components/UpdateDialog';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { setTransport } from '../src/lib/bridge';
import { copyText } from '../src/lib/clipboard';
import { DRAG_REGION_ATTRIBUTE, watchDragRegions } from '../src/lib/drag-region';
import { installConsoleForwarding } from '../src/lib/frontend-logger';
import { FakeBackend } from './fake-transport';

afterEach(() => {
  cleanup();
  setTransport(undefined);
  localStorage.clear();
});

const inEnglish = (node: React.ReactNode) => {
  localStorage.setItem('Trovadex-language', 'en');
  return render(<LanguageProvider>{node}</LanguageProvider>);
};

describe('copyText', () => {
  it('falls back from the shell clipboard to the page clipboard', async () => {
    const backend = new FakeBackend();
    setTransport(backend);
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    expect(await copyText('logs')).toBe(true);
    expect(backend.count('plugin:clipboard|write_text')).toBe(1);
    expect(writeText).toHaveBeenCalledWith('logs');

    backend.on('plugin:clipboard|write_text', () => null);
    expect(await copyText('again')).toBe(true);
    expect(writeText).toHaveBeenCalledTimes(1);
  });
});

describe('CopyLogsButton', () => {
  it('copies the last 200 lines and says so; a failure is reported with its message', async () => {
    const backend = new FakeBackend()
      .on('copy_recent_logs', () => 'line 1\nline 2')
      .on('plugin:clipboard|write_text', () => null);
    setTransport(backend);
    inEnglish(<CopyLogsButton />);
    act(() => screen.getByTestId('copy-logs').click());
    await waitFor(() => expect(screen.getByTestId('copy-logs').textContent).toBe('Logs copied'));
    expect(backend.calls.find((c) => c.name === 'copy_recent_logs')?.args).toEqual({ maxLines: 200 });
    expect(backend.calls.find((c) => c.name === 'plugin:clipboard|write_text')?.args).toEqual({ text: 'line 1\nline 2' });

    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    backend.on('copy_recent_logs', () => {
      throw '{"code":"E3003","category":"runtime","message":"运行时错误: copy_recent_logs: not built yet"}';
    });
    act(() => screen.getByTestId('copy-logs').click());
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Could not copy the logs: 运行时错误: copy_recent_logs: not built yet'));
  });
});

describe('UpdateDialog', () => {
  it('opens the download through the shell, or itself when the shell refuses, then closes', async () => {
    const backend = new FakeBackend();
    setTransport(backend);
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const onClose = vi.fn();
    inEnglish(<UpdateDialog offer={{ version: '0.2.3', notes: 'fixes', download: 'https://dl.test/x' }} onClose={onClose} />);
    expect(screen.getByText('0.2.2')).toBeTruthy();
    expect(screen.getByText('0.2.3')).toBeTruthy();
    act(() => screen.getByText('Update').click());
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(backend.calls.find((c) => c.name === 'open_external_url')?.args).toEqual({ url: 'https://dl.test/x' });
    expect(open).toHaveBeenCalledWith('https://dl.test/x', '_blank', 'noopener');
  });

  it('never opens an address that is not http or https', async () => {
    setTransport(new FakeBackend());
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const onClose = vi.fn();
    inEnglish(<UpdateDialog offer={{ version: '0.2.3', download: 'javascript:alert(1)' }} onClose={onClose} />);
    act(() => screen.getByText('Update').click());
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(open).not.toHaveBeenCalled();
  });
});

describe('drag regions', () => {
  it('marks drag regions now and those added later', async () => {
    document.body.innerHTML = '<div class="drag-region" id="a"></div>';
    const stop = watchDragRegions(document.body);
    expect(document.getElementById('a')!.hasAttribute(DRAG_REGION_ATTRIBUTE)).toBe(true);
    const later = document.createElement('div');
    later.className = 'drag-region';
    document.body.appendChild(later);
    await waitFor(() => expect(later.hasAttribute(DRAG_REGION_ATTRIBUTE)).toBe(true));
    stop();
    document.body.innerHTML = '';
  });
});

describe('console forwarding', () => {
  it('sends warnings and errors to the program log and keeps the rest local', () => {
    const backend = new FakeBackend().on('log_frontend_message', () => null);
    setTransport(backend);
    const target = { warn: vi.fn(), error: vi.fn(), info: vi.fn(), log: vi.fn(), debug: vi.fn() } as unknown as Console;
    installConsoleForwarding(target);
    target.warn('slow', { ms: 5 });
    target.error(new Error('bad'));
    target.info('quiet');
    target.log('quiet');
    const sent = backend.calls.filter((c) => c.name === 'log_frontend_message').map((c) => c.args);
    expect(sent).toHaveLength(2);
    expect(sent[0]).toEqual({ level: 'warn', message: 'slow {"ms":5}' });
    expect(sent[1].level).toBe('error');
    expect(String(sent[1].message)).toMatch(/^Error: bad\n/);
  });
});
