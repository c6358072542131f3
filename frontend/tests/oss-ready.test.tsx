import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useOssReady, resetSharedOssCallForTests } from '../src/hooks/useOssReady';
import { setTransport } from '../src/lib/bridge';
import { OssConfigProvider } from '../src/providers/OssConfigProvider';
import { FakeBackend } from './fake-transport';

function Probe({ name }: { name: string }) {
  const { apiReady } = useOssReady();
  return <span data-testid={name}>{apiReady ? 'ready' : 'waiting'}</span>;
}

function Page() {
  return (
    <OssConfigProvider>
      <Probe name="a" />
      <Probe name="b" />
    </OssConfigProvider>
  );
}

beforeEach(() => resetSharedOssCallForTests());
afterEach(() => {
  cleanup();
  setTransport(undefined);
});

describe('useOssReady', () => {
  it('shares one site-configuration call among all its users', async () => {
    let release!: (v: unknown) => void;
    const backend = new FakeBackend().on('init_oss_config', () => new Promise((r) => (release = r)));
    setTransport(backend);
    render(<Page />);
    await waitFor(() => expect(backend.count('init_oss_config')).toBe(1));
    release({ bestApi: 'https://api.test' });
    await waitFor(() => expect(screen.getByTestId('a').textContent).toBe('ready'));
    expect(screen.getByTestId('b').textContent).toBe('ready');
    expect(backend.count('init_oss_config')).toBe(1);
  });

  it('after a failure waits for the browser to come back online, then tries again', async () => {
    const backend = new FakeBackend();
    setTransport(backend);
    render(<Page />);
    await waitFor(() => expect(backend.count('init_oss_config')).toBe(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(backend.count('init_oss_config')).toBe(1);
    backend.on('init_oss_config', () => ({ bestApi: 'https://api.test' }));
    act(() => void window.dispatchEvent(new Event('online')));
    await waitFor(() => expect(screen.getByTestId('a').textContent).toBe('ready'));
  });
});
