import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../src/lib/bridge';
import { step, makeBalls, release } from '../src/views/auth/flag-rain';
import { AuthFormSwitch } from '../src/views/AuthFormSwitch';
import type { View } from '../src/hooks/useAppInit';
import { appError, FakeBackend } from './fake-transport';
import { renderWith, toastTexts } from './render-helpers';

// jsdom has no canvas; the decorations and the confetti draw nothing here
HTMLCanvasElement.prototype.getContext = (() => null) as never;

afterEach(() => {
  cleanup();
  setTransport(undefined);
  vi.useRealTimers();
});

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const click = (testId: string) => act(() => screen.getByTestId(testId).click());

function mount(backend: FakeBackend, view: 'login' | 'register' | 'reset', config = { bestApi: 'https://api.test' } as Record<string, unknown>) {
  const onLogin = vi.fn();
  const views: View[] = [];
  renderWith(backend, <AuthFormSwitch view={view} setView={(v) => views.push(v)} onLoginSuccess={onLogin} />, config);
  return { onLogin, views };
}

describe('sign-in form', () => {
  it('asks for the e-mail, then the password; a refusal shows the reason, success hands the user on', async () => {
    const backend = new FakeBackend()
      .on('get_auth_right_ui_variant', () => 2)
      .on('login', ({ password }) => {
        if (password !== 'right') throw appError('E4001', 'auth', '邮箱或密码错误');
        return { email: 'a@b.test' };
      });
    const { onLogin, views } = mount(backend, 'login');
    expect((screen.getByTestId('login-next') as HTMLButtonElement).disabled).toBe(true);
    type('email', 'a@b.test');
    click('login-next');
    expect(screen.getByTestId('login-email').textContent).toBe('a@b.test');
    expect(document.querySelector('.avatar')?.textContent).toBe('A');
    type('password', 'typed');
    click('login-change');
    click('login-next');
    expect((screen.getByTestId('password') as HTMLInputElement).value).toBe(''); // change cleared it
    type('password', 'wrong');
    click('sign-in');
    await waitFor(() => expect(toastTexts()).toEqual(['Sign-in failed邮箱或密码错误']));
    type('password', 'right');
    click('sign-in');
    await waitFor(() => expect(onLogin).toHaveBeenCalledWith({ email: 'a@b.test' }));
    expect(backend.calls.filter((c) => c.name === 'login').map((c) => c.args)).toEqual([
      { email: 'a@b.test', password: 'wrong' },
      { email: 'a@b.test', password: 'right' },
    ]);
    await waitFor(() => expect(document.querySelector('.auth-right')?.getAttribute('data-variant')).toBe('2'));
    click('forgot-password');
    expect(views).toEqual(['reset']);
  });

  it('waits for the site configuration before anything can be sent', () => {
    const backend = new FakeBackend().on('init_oss_config', () => new Promise(() => {}));
    mount(backend, 'login', {});
    expect(screen.getByTestId('initializing').textContent).toBe('Preparing the service…');
    type('email', 'a@b.test');
    expect((screen.getByTestId('login-next') as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector('.auth-right')?.getAttribute('data-variant')).toBe('3');
  });
});

describe('registration form', () => {
  it('takes a user name and a suffix, sends the code with a wait, clears a step it leaves, registers', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = new FakeBackend()
      .on('send_email_verify', () => true)
      .on('register', () => ({ email: 'bob@mail.test' }));
    const { onLogin } = mount(backend, 'register', { bestApi: 'x', emailWhitelistSuffix: ['mail.test', '@other.test'] });
    type('register-email', 'b@o@b');
    expect((screen.getByTestId('register-email') as HTMLInputElement).value).toBe('bob');
    fireEvent.change(screen.getByTestId('register-email-suffix'), { target: { value: '@other.test' } });
    fireEvent.change(screen.getByTestId('register-email-suffix'), { target: { value: 'mail.test' } });
    click('register-next');
    click('register-send-code');
    await waitFor(() => expect(screen.getByTestId('register-send-code').textContent).toBe('60s'));
    expect((screen.getByTestId('register-send-code') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(screen.getByTestId('register-send-code').textContent).toBe('57s');
    type('register-code', '1234567');
    expect((screen.getByTestId('register-code') as HTMLInputElement).value).toBe('123456');
    click('register-back');
    click('register-next');
    expect((screen.getByTestId('register-code') as HTMLInputElement).value).toBe('');
    type('register-code', '654321');
    click('register-next');
    type('register-password', 'pw');
    click('register-submit');
    await waitFor(() => expect(onLogin).toHaveBeenCalledWith({ email: 'bob@mail.test' }));
    expect(backend.calls.find((c) => c.name === 'send_email_verify')?.args).toEqual({ email: 'bob@mail.test' });
    expect(backend.calls.find((c) => c.name === 'register')?.args).toEqual({
      email: 'bob@mail.test',
      password: 'pw',
      emailCode: '654321',
      inviteCode: null,
    });
  });

  it('shows the reason of a refused code or registration', async () => {
    const backend = new FakeBackend()
      .on('send_email_verify', () => {
        throw appError('E4003', 'network', '邮箱不能为空');
      })
      .on('register', () => {
        throw appError('E4003', 'network', '邮箱验证码有误');
      });
    mount(backend, 'register');
    type('register-email', 'a@b.test');
    type('register-invite', ' INV ');
    click('register-next');
    click('register-send-code');
    await waitFor(() => expect(toastTexts()).toEqual(['Verification failed邮箱不能为空']));
    type('register-code', '1');
    click('register-next');
    type('register-password', 'pw');
    click('register-submit');
    await waitFor(() => expect(toastTexts()).toContain('Registration failed邮箱验证码有误'));
    expect(backend.calls.find((c) => c.name === 'register')?.args.inviteCode).toBe('INV');
  });
});

describe('reset form', () => {
  it('resets with the code and offers the way back to sign-in, without a configuration load of its own', async () => {
    const backend = new FakeBackend().on('send_email_verify', () => true).on('reset_password', () => true);
    const { views } = mount(backend, 'reset');
    type('reset-email', 'a@b.test');
    click('reset-next');
    type('reset-code', '123456');
    click('reset-next');
    type('reset-password', 'new');
    click('reset-submit');
    await screen.findByTestId('reset-success');
    expect(backend.calls.find((c) => c.name === 'reset_password')?.args).toEqual({ email: 'a@b.test', password: 'new', emailCode: '123456' });
    expect(backend.count('init_oss_config')).toBe(0);
    click('reset-back-to-login');
    expect(views).toEqual(['login']);
  });
});

describe('flag rain', () => {
  it('releases eight balls, keeps them inside the walls and lets them come to rest on the floor', () => {
    const balls = makeBalls(300);
    expect(balls).toHaveLength(40);
    expect(balls.slice(0, 6).map((b) => b.r)).toEqual([18, 21, 24, 27, 30, 18]);
    release(balls, 0, 8);
    expect(balls.filter((b) => b.active)).toHaveLength(8);
    expect(balls[1].y - balls[0].y).toBe(-60 - 3);
    for (let i = 0; i < 3000; i++) step(balls, 300, 400);
    for (const b of balls.filter((x) => x.active)) {
      expect(b.x).toBeGreaterThanOrEqual(b.r - 0.001);
      expect(b.x).toBeLessThanOrEqual(300 - b.r + 0.001);
      expect(b.y).toBeLessThanOrEqual(400 - b.r + 0.001);
      expect(Math.abs(b.vy)).toBeLessThan(1);
    }
  });
});
