import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PaymentPollingProvider } from '../src/hooks/usePaymentPolling';
import { setTransport } from '../src/lib/bridge';
import { formatBytes, formatPlanTraffic } from '../src/lib/formatters';
import { parsePlanContent } from '../src/lib/plan-content';
import { discounted, orderedTypes, periodsOf, fitPeriod } from '../src/lib/shop/plans';
import type { Plan } from '../src/lib/shop/types';
import { ShopPanel } from '../src/panels/ShopPanel';
import { appError, FakeBackend } from './fake-transport';
import { renderWith, toastTexts } from './render-helpers';

HTMLCanvasElement.prototype.getContext = (() => null) as never;

const plan = (id: number, prices: Partial<Plan>, extra: Partial<Plan> = {}): Plan => ({ id, name: `P${id}`, show: true, transfer_enable: 100, ...prices, ...extra });

describe('plan rules', () => {
  it('sorts plans into their types and periods', () => {
    const onetime = plan(1, { onetime_price: 500 });
    const none = plan(2, {});
    const periodic = plan(3, { year_price: 9000, month_price: 1000 });
    expect(periodsOf(onetime, 'periodic')).toEqual([]);
    expect(periodsOf(onetime, 'onetime')).toEqual(['onetime_price']);
    expect(periodsOf(none, 'periodic')).toEqual([]);
    expect(periodsOf(none, 'onetime')).toEqual([]);
    expect(periodsOf(periodic, 'periodic')).toEqual(['month_price', 'year_price']);
    expect(orderedTypes([onetime, none, periodic])).toEqual(['periodic', 'onetime']); // a tie: periodic first
    expect(orderedTypes([onetime, plan(4, { onetime_price: 1 }), periodic])).toEqual(['onetime', 'periodic']);
    expect(orderedTypes([none])).toEqual([]);
    expect(fitPeriod([plan(5, { quarter_price: 1 })], 'periodic', 'month_price')).toBe('quarter_price');
  });

  it.each([
    ['a fixed coupon larger than the price', 500, { valid: true, type: 1, value: 800 }, 0],
    ['a fixed coupon', 1999, { valid: true, type: 1, value: 999 }, 1000],
    ['15 % off', 1999, { valid: true, type: 2, value: 15 }, 1699],
    ['an invalid coupon', 1999, { valid: false, type: 2, value: 15 }, 1999],
  ])('prices %s', (_name, amount, coupon, expected) => {
    expect(discounted(amount, coupon)).toBe(expected);
  });

  it.each([
    ['', { kind: 'none' }],
    ['["a", "b"]', { kind: 'features', features: [{ text: 'a', support: true }, { text: 'b', support: true }] }],
    ['{"features":[{"feature":"x","support":false},{"text":"y"}]}', { kind: 'features', features: [{ text: 'x', support: false }, { text: 'y', support: true }] }],
    ['one\ntwo\r\nthree', { kind: 'features', features: ['one', 'two', 'three'].map((text) => ({ text, support: true })) }],
    ['[not json', { kind: 'features', features: [{ text: '[not json', support: true }] }],
    ['<b onclick="x()">Fast</b><script>alert(1)</script>', { kind: 'html', html: '<b>Fast</b>' }],
  ])('reads plan content %j', (content, expected) => {
    expect(parsePlanContent(content)).toEqual(expected);
  });

  it.each([
    [0, '0 B'],
    [Number.NaN, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1024 ** 3 * 2, '2 GB'],
    [1024 ** 5 * 1.234, '1.23 PB'],
  ])('formats %d bytes as %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('shows plan traffic as TB from 1,024 GB on', () => {
    expect(formatPlanTraffic(1023)).toBe('1023 GB');
    expect(formatPlanTraffic(1536)).toBe('1.50 TB');
  });
});

const plans = [
  plan(1, { month_price: 1000, year_price: 9000 }, { content: '["Fast"]' }),
  plan(2, { onetime_price: 3000 }),
  plan(9, { month_price: 1 }, { show: false }),
];

function shopBackend() {
  const orders = [{ trade_no: 'OLD1', status: 0 }, { trade_no: 'DONE', status: 1 }];
  let detailStatus = 0;
  const backend = new FakeBackend()
    .on('fetch_plans', () => plans)
    .on('fetch_orders', () => orders)
    .on('cancel_order', () => null)
    .on('invalidate_cache', () => null)
    .on('check_coupon', ({ code }) =>
      code === 'SAVE10' ? { valid: true, type: 1, value: 100, name: 'Ten off', error: null } : { valid: false, error: '优惠券无效' },
    )
    .on('save_order', () => 'T100')
    .on('get_order_detail', () => ({ trade_no: 'T100', status: detailStatus, total_amount: 900, plan: { name: 'P1' } }))
    .on('get_payment_methods', () => [{ id: 1, name: 'Card', handling_fee_percent: 1.5 }, { id: 2, name: 'QR' }])
    .on('checkout_order', ({ method }) => (method === 1 ? { payment_type: 'redirect', data: 'https://pay.test/T100' } : { payment_type: 'qrcode', data: 'data:image/png;base64,AA' }))
    .on('open_browser', () => {
      throw appError('E3003', 'runtime', 'no browser');
    })
    .on('open_external_url', () => null)
    .on('refresh_user_info', () => ({ email: 'a@b.test' }))
    .on('fetch_and_save_subscription', () => ({}))
    .on('redeem_gift_card', ({ code }) => (code === 'GIFT3' ? { success: true, type: 3, value: 50 } : { success: false, error: '兑换码无效' }));
  return { backend, orders, pay: () => (detailStatus = 1) };
}

const click = (id: string) => act(() => screen.getByTestId(id).click());

beforeEach(() => {
  window.__TROVADEX_TIMING__ = { paymentPollMs: 20, paymentPollLimitMs: 60_000 };
  sessionStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(undefined);
  delete window.__TROVADEX_TIMING__;
});

function mountShop(backend: FakeBackend, config: Record<string, unknown> = { bestApi: 'x' }) {
  const closed: number[] = [];
  const users: unknown[] = [];
  renderWith(
    backend,
    <PaymentPollingProvider onUserUpdated={(u) => users.push(u)}>
      <ShopPanel onClose={() => closed.push(1)} />
    </PaymentPollingProvider>,
    config,
  );
  return { closed, users };
}

describe('shop', () => {
  it('buys a plan: old pending orders cancelled, the coupon applied, the page opened, polled to paid', async () => {
    const { backend, pay } = shopBackend();
    const { users } = mountShop(backend);
    await screen.findByTestId('plan-1');
    expect(screen.queryByTestId('plan-9')).toBeNull(); // not shown
    expect(screen.queryByTestId('plan-2')).toBeNull(); // one-time, other tab
    expect(screen.getByTestId('pending-hint').textContent).toBe('You have 1 pending order(s)');
    expect(screen.getByTestId('plan-1').querySelector('[data-testid="plan-price"]')?.textContent).toBe('¥10.00/Monthly');
    click('plan-1');
    click('period-year_price');
    expect(screen.getByTestId('amount-due').textContent).toBe('¥90.00');
    fireEvent.change(screen.getByTestId('coupon-code'), { target: { value: 'NOPE' } });
    click('coupon-verify');
    await waitFor(() => expect(toastTexts()).toContain('Invalid coupon优惠券无效'));
    fireEvent.change(screen.getByTestId('coupon-code'), { target: { value: ' SAVE10 ' } });
    click('coupon-verify');
    await screen.findByTestId('coupon-line');
    expect(screen.getByTestId('amount-due').textContent).toBe('¥90.00¥89.00');
    expect(toastTexts()).toContain('Coupon appliedTen off - Amount off ¥1.00');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    expect(backend.calls.filter((c) => c.name === 'cancel_order').map((c) => c.args)).toEqual([{ tradeNo: 'OLD1' }]);
    expect(backend.calls.find((c) => c.name === 'save_order')?.args).toEqual({ planId: 1, period: 'year_price', couponCode: 'SAVE10' });
    // the card's 1.5 % of ¥9.00 is added at checkout; the QR code takes none
    expect(screen.getByTestId('method-1').textContent).toBe('CardHandling fee 1.5% (¥0.14)¥9.14');
    expect(screen.getByTestId('footer-amount').textContent).toBe('¥9.14');
    click('method-2');
    expect(screen.getByTestId('footer-amount').textContent).toBe('¥9.00');
    click('method-1');
    click('confirm-payment');
    await screen.findByTestId('payment-page-opened');
    // the in-app browser refused, so the system browser took the page
    await waitFor(() => expect(backend.calls.find((c) => c.name === 'open_external_url')?.args).toEqual({ url: 'https://pay.test/T100' }));
    expect(backend.calls.find((c) => c.name === 'open_browser')?.args).toEqual({ url: 'https://pay.test/T100' });
    pay();
    await screen.findByTestId('order-success');
    expect(screen.getByTestId('order-success-text').textContent).toBe('Thank you! Your plan is now active');
    await waitFor(() => expect(users).toEqual([{ email: 'a@b.test' }]));
    expect(backend.count('fetch_and_save_subscription')).toBe(1);
    expect(toastTexts()).toContain('Payment successfulOrder number T100 Order paid');
    const polls = backend.count('get_order_detail');
    await new Promise((r) => setTimeout(r, 100));
    expect(backend.count('get_order_detail')).toBe(polls); // stopped
  });

  it('an order the balance covers goes straight to success without the payment methods', async () => {
    const { backend } = shopBackend();
    backend.on('get_order_detail', () => ({ trade_no: 'T100', status: 0, total_amount: 0 }));
    const { users } = mountShop(backend);
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('order-success');
    expect(backend.calls.find((c) => c.name === 'checkout_order')?.args).toEqual({ tradeNo: 'T100', method: 1 });
    expect(screen.queryByTestId('confirm-payment')).toBeNull();
    expect(screen.getByTestId('order-success-text').textContent).toBe('Paid in full from your balance');
    // the plan it brings shows without a poll
    await waitFor(() => expect(users).toEqual([{ email: 'a@b.test' }]));
    expect(backend.count('fetch_and_save_subscription')).toBe(1);
  });

  it('never opens a payment address that is not http or https, and stops polling when the shop goes away', async () => {
    const { backend } = shopBackend();
    backend.on('checkout_order', () => ({ payment_type: 'redirect', data: 'javascript:alert(1)' }));
    const view = mountShop(backend);
    void view;
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    click('confirm-payment');
    await screen.findByTestId('payment-page-opened');
    await waitFor(() => expect(backend.count('get_order_detail')).toBeGreaterThan(2));
    expect(backend.count('open_browser') + backend.count('open_external_url')).toBe(0);
    cleanup(); // the page goes away
    const polls = backend.count('get_order_detail');
    await new Promise((r) => setTimeout(r, 100));
    expect(backend.count('get_order_detail')).toBe(polls);
  });

  it('a poll past its limit stops; a cancelled order stops it too', async () => {
    window.__TROVADEX_TIMING__ = { paymentPollMs: 20, paymentPollLimitMs: 50 };
    const { backend } = shopBackend();
    mountShop(backend);
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    click('method-2');
    click('confirm-payment');
    await screen.findByTestId('payment-qr');
    await new Promise((r) => setTimeout(r, 200));
    const polls = backend.count('get_order_detail');
    await new Promise((r) => setTimeout(r, 100));
    expect(backend.count('get_order_detail')).toBe(polls);
    expect(backend.count('open_external_url')).toBe(0); // the desktop shows the code itself
  });

  it('the checkout\'s cancel cancels the order on the panel and goes back to the plans; a refusal keeps the checkout', async () => {
    const { backend } = shopBackend();
    let refuse = true;
    backend.on('cancel_order', ({ tradeNo }) => {
      if (tradeNo === 'T100' && refuse) throw appError('E3003', 'runtime', '只可以取消待支付订单');
      return null;
    });
    mountShop(backend);
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    click('method-2');
    click('confirm-payment');
    await screen.findByTestId('payment-qr');
    click('checkout-cancel');
    await waitFor(() => expect(toastTexts()).toContain('Could not cancel the order只可以取消待支付订单'));
    expect(screen.getByTestId('payment-flow').getAttribute('data-step')).toBe('checkout');
    const polls = backend.count('get_order_detail');
    await waitFor(() => expect(backend.count('get_order_detail')).toBeGreaterThan(polls)); // still polled
    refuse = false;
    const invalidated = backend.count('invalidate_cache');
    click('checkout-cancel');
    await screen.findByTestId('shop');
    expect(backend.calls.filter((c) => c.name === 'cancel_order').map((c) => c.args)).toEqual([{ tradeNo: 'OLD1' }, { tradeNo: 'T100' }, { tradeNo: 'T100' }]);
    const names = backend.calls.map((c) => c.name);
    // the orders cache is invalidated after the cancel
    expect(names.indexOf('invalidate_cache', names.lastIndexOf('cancel_order'))).toBeGreaterThan(-1);
    expect(backend.count('invalidate_cache')).toBeGreaterThan(invalidated);
    expect(toastTexts()).toContain('Order cancelled');
    const after = backend.count('get_order_detail');
    await new Promise((r) => setTimeout(r, 100));
    expect(backend.count('get_order_detail')).toBe(after); // the poll stopped
  });

  it.each([
    ['a payment address', 'weixin://wxpay/bizpayurl?pr=abc', 'code'],
    ['an app link of the stand-in kind', 'standin-qr:T100', 'code'],
    ['a picture', 'data:image/png;base64,AA', 'image'],
    ['a web address that is a picture', 'https://qr.pay.test/T100.png', 'image'],
  ])('a QR answer with %s (%s) is shown as: %s', async (_name, data, shown) => {
    const { backend } = shopBackend();
    backend.on('checkout_order', () => ({ payment_type: 'qrcode', data }));
    mountShop(backend);
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    click('confirm-payment');
    const qr = await screen.findByTestId('payment-qr');
    expect(qr.getAttribute('data-qr')).toBe(shown);
    if (shown === 'code') expect(qr.querySelector('svg path')).toBeTruthy();
    else expect(qr.getAttribute('src')).toBe(data);
  });

  it('a web address that does not load as a picture is drawn as a code', async () => {
    const { backend } = shopBackend();
    backend.on('checkout_order', () => ({ payment_type: 'qrcode', data: 'https://qr.pay.test/T100' }));
    mountShop(backend);
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    click('confirm-payment');
    const image = await screen.findByTestId('payment-qr');
    act(() => {
      fireEvent.error(image);
    });
    await waitFor(() => expect(screen.getByTestId('payment-qr').getAttribute('data-qr')).toBe('code'));
  });

  it('redeems a gift card, upper-cased, and reports what it gave; a refusal keeps the dialog', async () => {
    const { backend } = shopBackend();
    mountShop(backend);
    click('gift-card');
    const field = await screen.findByTestId('gift-card-code');
    fireEvent.change(field, { target: { value: 'bad' } });
    expect((field as HTMLInputElement).value).toBe('BAD');
    click('redeem-now');
    await waitFor(() => expect(toastTexts()).toContain('Redemption failed兑换码无效'));
    expect(screen.getByTestId('gift-card-dialog')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'gift3' } });
    click('redeem-now');
    await waitFor(() => expect(screen.queryByTestId('gift-card-dialog')).toBeNull());
    expect(toastTexts()).toContain('RedeemedTraffic added 50 GB');
  });

  it('hides the gift card when the site says so, and lists one-time plans under their tab', async () => {
    const { backend } = shopBackend();
    mountShop(backend, { bestApi: 'x', uiControl: { showGiftCard: false } });
    await screen.findByTestId('plan-1');
    expect(screen.queryByTestId('gift-card')).toBeNull();
    click('type-onetime');
    expect(screen.getByTestId('plan-2').querySelector('[data-testid="plan-price"]')?.textContent).toBe('¥30.00/One-time');
    expect(screen.queryByTestId('plan-1')).toBeNull();
  });
});

describe('a QR answer on a phone', () => {
  it.each([
    ['https://qr.pay.test/T100', true],
    ['http://qr.pay.test/T100', true],
    ['alipay://platformapi/startapp?saId=10000007&qrcode=x', true],
    ['weixin://wxpay/bizpayurl?pr=abc', true],
    ['data:image/png;base64,AA', false],
    ['javascript:alert(1)', false],
    ['ALIPAY://platformapi', false],
    ['alipay://', false],
  ])('%s is handed to the system: %s', async (data, opened) => {
    const { backend } = shopBackend();
    backend.on('checkout_order', () => ({ payment_type: 'qrcode', data }));
    renderWith(
      backend,
      <PaymentPollingProvider>
        <ShopPanel onClose={() => {}} opener="phone" />
      </PaymentPollingProvider>,
      { bestApi: 'x' },
    );
    await screen.findByTestId('plan-1');
    click('plan-1');
    click('buy-now');
    await screen.findByTestId('confirm-payment');
    click('confirm-payment');
    // polled either way
    await waitFor(() => expect(backend.count('get_order_detail')).toBeGreaterThan(2));
    expect(backend.calls.filter((c) => c.name === 'open_external_url').map((c) => c.args)).toEqual(opened ? [{ url: data }] : []);
    expect(backend.count('open_browser')).toBe(0);
  });
});
