import { act, cleanup, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PaymentPollingProvider } from '../src/hooks/usePaymentPolling';
import { setTransport } from '../src/lib/bridge';
import { inviteLink, InvitePanel } from '../src/panels/InvitePanel';
import { noticePreview, NoticesPanel } from '../src/panels/NoticesPanel';
import { OrdersPanel } from '../src/panels/OrdersPanel';
import { TrafficLogPanel, trafficDays } from '../src/panels/TrafficLogPanel';
import { appError, FakeBackend } from './fake-transport';
import { renderWith, toastTexts } from './render-helpers';

beforeEach(() => {
  window.__TROVADEX_TIMING__ = { paymentPollMs: 20, paymentPollLimitMs: 60_000 };
});
afterEach(() => {
  cleanup();
  setTransport(undefined);
  delete window.__TROVADEX_TIMING__;
});

const click = (el: HTMLElement) => act(() => el.click());

describe('orders', () => {
  const orders = () => [
    { trade_no: 'A1', status: 0, period: 'month_price', total_amount: 1000, created_at: 1700000000, plan: { name: 'Basic', month_price: 1000, transfer_enable: 100 } },
    { trade_no: 'B2', status: 1, period: 'year_price', total_amount: 0, balance_amount: 500, discount_amount: 100, created_at: 1700000000, plan: null },
    { trade_no: 'C3', status: 7, period: 'deposit', total_amount: 300 },
  ];

  it('lists orders with their state and price; cancelling asks first', async () => {
    let list = orders();
    const backend = new FakeBackend()
      .on('fetch_orders', () => list)
      .on('cancel_order', ({ tradeNo }) => {
        list = list.map((o) => (o.trade_no === tradeNo ? { ...o, status: 2 } : o));
        return null;
      })
      .on('invalidate_cache', () => null);
    renderWith(backend, <PaymentPollingProvider><OrdersPanel /></PaymentPollingProvider>);
    const a1 = await screen.findByTestId('order-A1');
    expect(within(a1).getByTestId('order-status').textContent).toBe('Pending');
    expect(within(a1).getByTestId('order-pay-button').textContent).toBe('Amount ¥10.00');
    const b2 = screen.getByTestId('order-B2');
    expect(b2.textContent).toContain('Unknown plan');
    expect(b2.textContent).toContain('Paid with balance');
    expect(b2.textContent).toContain('¥6.00'); // 0 + 500 + 100 cents
    const c3 = screen.getByTestId('order-C3');
    expect(within(c3).getByTestId('order-status').textContent).toBe('Unknown');
    click(b2);
    expect(b2.textContent).toContain('-¥1.00');
    click(within(a1).getByTestId('order-cancel-button'));
    const dialog = await screen.findByTestId('cancel-dialog');
    expect(dialog.textContent).toContain('A1');
    click(screen.getByTestId('confirm-cancel'));
    await waitFor(() => expect(within(screen.getByTestId('order-A1')).getByTestId('order-status').textContent).toBe('Cancelled'));
    expect(backend.calls.filter((c) => c.name === 'invalidate_cache').map((c) => c.args)).toEqual([{ key: 'orders' }]);
    expect(toastTexts()).toContain('Order cancelled');
  });

  it('pays a pending order by QR code and closes the payment view once the poll sees it paid', async () => {
    let status = 0;
    const backend = new FakeBackend()
      .on('fetch_orders', () => orders().map((o) => (o.trade_no === 'A1' ? { ...o, status } : o)))
      .on('get_payment_methods', () => [{ id: 2, name: 'QR' }])
      .on('checkout_order', () => ({ payment_type: 'qrcode', data: 'data:image/png;base64,AA' }))
      .on('get_order_detail', () => ({ trade_no: 'A1', status }))
      .on('refresh_user_info', () => ({}))
      .on('fetch_and_save_subscription', () => ({}));
    renderWith(backend, <PaymentPollingProvider><OrdersPanel /></PaymentPollingProvider>);
    click(within(await screen.findByTestId('order-A1')).getByTestId('order-pay-button'));
    click(await screen.findByTestId('orders-confirm-pay'));
    await waitFor(() => expect(backend.count('get_order_detail')).toBeGreaterThan(0));
    expect(backend.calls.find((c) => c.name === 'checkout_order')?.args).toEqual({ tradeNo: 'A1', method: 2 });
    status = 1;
    await waitFor(() => expect(within(screen.getByTestId('order-A1')).getByTestId('order-status').textContent).toBe('Paid'));
    expect(toastTexts()).toContain('Payment successfulOrder A1 paid');
  });

  it('without payment methods there is no payment view', async () => {
    const backend = new FakeBackend()
      .on('fetch_orders', () => orders())
      .on('get_payment_methods', () => {
        throw appError('E4003', 'network', '请求失败');
      });
    renderWith(backend, <PaymentPollingProvider><OrdersPanel /></PaymentPollingProvider>);
    click(within(await screen.findByTestId('order-A1')).getByTestId('order-pay-button'));
    await waitFor(() => expect(toastTexts()).toEqual(['Could not load payment methods请求失败']));
    expect(screen.queryByTestId('order-pay')).toBeNull();
  });
});

describe('invitations', () => {
  it.each([
    ['https://site.test/path?x=1', 'A B', 'https://site.test/#/register?code=A%20B'],
    ['not an address', 'X', 'http://page.test/#/register?code=X'],
    ['javascript:alert(1)', 'X', 'http://page.test/#/register?code=X'],
    [undefined, 'X', 'http://page.test/#/register?code=X'],
  ])('builds the link from %s', (appUrl, code, link) => {
    expect(inviteLink(appUrl, code, 'http://page.test')).toBe(link);
  });

  it('shows the figures and codes, copies, generates and follows cache updates', async () => {
    // the panel's status 0 is a fresh code, 1 a used one
    let codes = [{ code: 'C1', status: 0, pv: 3 }];
    const backend = new FakeBackend()
      .on('get_invite_info', () => ({ codes, stat: { commission_rate: 10, registered_users: 2, valid_commission: 500, available_commission: 100, pending_commission: 50 } }))
      .on('generate_invite_code', () => {
        codes = [...codes, { code: 'C2', status: 1, pv: 0 }];
        return null;
      })
      .on('plugin:clipboard|write_text', () => null);
    renderWith(backend, <InvitePanel />, { bestApi: 'x', appUrl: 'https://site.test' });
    expect((await screen.findByTestId('invite-headline')).textContent).toBe('Invite friends and earn 10% commission!');
    expect(screen.getByTestId('pending-commission')).toBeTruthy();
    const c1 = screen.getByTestId('invite-code-C1');
    expect(c1.textContent).toContain('Available');
    click(within(c1).getByTestId('copy-link'));
    await waitFor(() => expect(within(c1).getByTestId('copy-link').textContent?.trim()).toBe('Copied'));
    expect(backend.calls.find((c) => c.name === 'plugin:clipboard|write_text')?.args).toEqual({ text: 'https://site.test/#/register?code=C1' });
    click(screen.getByTestId('generate-code'));
    expect((await screen.findByTestId('invite-code-C2')).textContent).toContain('Used');
    act(() => backend.emit('cache_updated', { key: 'invite_info', data: { codes: [], stat: {} } }));
    await screen.findByText('No invite codes yet');
  });

  it('says so when it cannot load', async () => {
    renderWith(new FakeBackend(), <InvitePanel />);
    await screen.findByTestId('invite-failed');
  });
});

describe('notices', () => {
  it('shows the shown notices, the first opened, mark-up sanitised and previewed as text', async () => {
    const long = 'x'.repeat(120);
    const backend = new FakeBackend().on('get_notices', () => [
      { id: 1, title: 'First', content: '<p>Hi <img src=x onerror="alert(1)"><script>alert(2)</script></p>', show: true, tags: ['a', 'b'], created_at: 1700000000 },
      { id: 2, title: 'Hidden', content: 'no', show: false },
      { id: 3, title: 'Long', content: long, show: 1 },
    ]);
    renderWith(backend, <NoticesPanel />);
    const first = await screen.findByTestId('notice-1');
    expect(first.textContent).toContain('Latest');
    expect(first.textContent).toContain('a, b');
    const body = within(first).getByTestId('notice-body');
    expect(body.innerHTML).not.toMatch(/script|onerror/);
    expect(screen.queryByTestId('notice-2')).toBeNull();
    expect(within(screen.getByTestId('notice-3')).getByTestId('notice-preview').textContent).toBe(`${'x'.repeat(100)}...`);
    click(first);
    expect(within(first).getByTestId('notice-preview').textContent).toBe('Hi...');
  });

  it('previews short plain content whole', () => {
    expect(noticePreview('short')).toBe('short');
    expect(noticePreview('<b>bold</b> text')).toBe('bold text...');
  });
});

describe('traffic log', () => {
  it('sums records per UTC day, newest first', () => {
    const day = 86_400;
    const base = Date.UTC(2026, 0, 10) / 1000;
    const days = trafficDays([
      { record_at: base + 100, u: 1, d: 2 },
      { record_at: base + 2 * day, u: 10, d: 20 },
      { record_at: base + 200, u: 3, d: 4 },
    ]);
    expect(days.map((d) => [d.key, d.up, d.down])).toEqual([
      ['2026-01-12', 10, 20],
      ['2026-01-10', 4, 6],
    ]);
  });

  it('shows the totals and follows cache updates', async () => {
    const backend = new FakeBackend().on('get_traffic_log', () => [{ record_at: 1700000000, u: 1024, d: 4096 }]);
    renderWith(backend, <TrafficLogPanel />);
    expect((await screen.findByTestId('total-traffic')).textContent).toBe('5 KB');
    act(() => backend.emit('cache_updated', { key: 'traffic_log', data: [] }));
    await screen.findByText('No traffic recorded yet');
  });
});
