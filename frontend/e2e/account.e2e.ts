import fs from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startTestWorld } from '../scripts/test-world.mjs';
import { answersTo, closeStartNotice, enterEmail, openSession, screenshotDir, signIn, type Session } from './browser';
import { currentView, fastTiming, type World } from './world';

// One world for the file, walked in order: a new account registered through
// the page, signed out and in again, then the shop, orders, invitations,
// notices and traffic log against the stand-in panel.
let world: World;
let session: Session | undefined;

const timing = { ...fastTiming, paymentPollMs: 200 };
const newAccount = { email: 'new@panel.test', password: 'new-pass-1' };

beforeAll(async () => {
  world = await startTestWorld();
  fs.mkdirSync(screenshotDir, { recursive: true });
});
afterAll(async () => {
  await world?.stop();
});
afterEach(async () => {
  world?.panel.knobs({});
  await session?.close();
  session = undefined;
});

const sentTo = (route: string) =>
  world.panel
    .requests()
    .filter((r) => r.path === `/api/v1${route}`)
    .map((r) => (r.body ? JSON.parse(r.body) : null));

const toastTexts = (page: Page) => page.getByTestId('toast').allTextContents();

async function waitForToast(page: Page, text: string) {
  await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining(text));
}

async function openPanel(page: Page, service: string) {
  // a panel that is leaving is still on the page while it fades out
  await expect.poll(() => page.locator('.overlay-panel').count()).toBeLessThanOrEqual(1);
  if ((await page.getByTestId('panel-settings').count()) === 0) await page.getByTestId('nav-settings').click();
  await page.getByTestId('account-services').waitFor();
  await page.getByTestId(`service-${service}`).click();
  await page.getByTestId(`panel-${service}`).waitFor();
}

async function signInToApp(page: Page, email: string, password: string) {
  await signIn(page, email, password);
  await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
}

describe('account', () => {
  it('registers with the e-mail code, signs out, signs in again', async () => {
    session = await openSession({ timing, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    await page.goto(world.pageUrl);
    await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
    await page.getByTestId('goto-register').click();
    await page.locator('[data-view="register"]').waitFor();
    await page.getByTestId('register-email').fill(newAccount.email);
    const next = page.getByTestId('register-next');
    await expect.poll(() => next.isEnabled()).toBe(true);
    await next.click();
    await page.getByTestId('register-send-code').click();
    await expect.poll(() => page.getByTestId('register-send-code').textContent()).toMatch(/^\d+s$/);
    expect(sentTo('/passport/comm/sendEmailVerify')).toEqual([{ email: newAccount.email }]);
    // a wrong code is refused with the panel's reason
    await page.getByTestId('register-code').fill('000000');
    await page.getByTestId('register-next').click();
    await page.getByTestId('register-password').fill(newAccount.password);
    await page.getByTestId('register-submit').click();
    await waitForToast(page, '邮箱验证码有误');
    expect(await currentView(page)).toBe('register');
    await page.getByTestId('register-back').click();
    await page.getByTestId('register-code').fill('123456');
    await page.getByTestId('register-next').click();
    await page.getByTestId('register-password').fill(newAccount.password);
    await page.getByTestId('register-submit').click();
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    expect(sentTo('/passport/auth/register').at(-1)).toMatchObject({ email: newAccount.email, email_code: '123456', password: newAccount.password });
    await page.getByTestId('dashboard').getByText(newAccount.email).waitFor();
    await closeStartNotice(page);

    await page.getByTestId('nav-settings').click();
    await page.getByTestId('service-logout').click();
    await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
    await signInToApp(page, newAccount.email, newAccount.password);
    await page.getByTestId('dashboard').getByText(newAccount.email).waitFor();
    expect(sentTo('/passport/auth/login').at(-1)).toEqual(newAccount);
  });

  it('buys a plan with a coupon through checkout to paid, and redeems a gift card', async () => {
    session = await openSession({ timing, storage: { 'Trovadex-language': 'en', important_notice_shown_1: String(Date.now()) } });
    const { page } = session;
    const checkouts = answersTo(page, 'checkout_order');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    await openPanel(page, 'shop');
    await page.getByTestId('plan-1').click();
    expect(await page.getByTestId('amount-due').textContent()).toBe('¥19.90');

    // coupons: unknown, expired, then a valid one
    for (const [code, reason] of [['NOPE', '优惠券无效'], ['OLD5', '优惠券已过期']]) {
      await page.getByTestId('coupon-code').fill(code);
      await page.getByTestId('coupon-verify').click();
      await waitForToast(page, reason);
    }
    await page.getByTestId('coupon-code').fill('SAVE10');
    await page.getByTestId('coupon-verify').click();
    await page.getByTestId('coupon-line').waitFor();
    expect(await page.getByTestId('amount-due').textContent()).toBe('¥19.90¥9.90');
    expect(sentTo('/user/coupon/check').at(-1)).toEqual({ code: 'SAVE10', plan_id: 1 });
    await page.screenshot({ path: path.join(screenshotDir, 'shop-coupon-en.png') });

    await page.getByTestId('buy-now').click();
    await page.getByTestId('confirm-payment').waitFor({ timeout: 30_000 });
    const tradeNo = (await page.getByTestId('order-no').textContent()) ?? '';
    expect(sentTo('/user/order/save').at(-1)).toEqual({ coupon_code: 'SAVE10', period: 'month_price', plan_id: 1 });
    await page.getByTestId('method-1').click();
    await page.getByTestId('confirm-payment').click();
    await page.getByTestId('payment-page-opened').waitFor({ timeout: 30_000 });
    await expect.poll(() => checkouts.map((a) => a.status)).toEqual([200]);
    expect(JSON.parse(checkouts[0].body)).toEqual({ payment_type: 'redirect', data: `https://pay.standin.test/pay/${tradeNo}` });

    // the payment provider tells the panel; the page's poll sees it paid
    const notified = await fetch(`${world.panel.url}/api/v1/guest/payment/notify/standin/p1`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ trade_no: tradeNo }),
    });
    expect(notified.status).toBe(200);
    await page.getByTestId('order-success').waitFor({ timeout: 30_000 });
    await waitForToast(page, tradeNo);
    expect(await page.getByTestId('order-success-text').textContent()).toBe('Thank you! Your plan is now active');
    const detail = await world.invoke('get_order_detail', { tradeNo });
    expect(JSON.parse(detail.body)).toMatchObject({ trade_no: tradeNo, status: 1, total_amount: 990 });
    await page.getByTestId('payment-done').click();

    await openPanel(page, 'shop');
    await page.getByTestId('gift-card').click();
    await page.getByTestId('gift-card-code').fill('nope');
    await page.getByTestId('redeem-now').click();
    await waitForToast(page, '兑换码无效');
    await page.getByTestId('gift-card-code').fill('gift30');
    await page.getByTestId('redeem-now').click();
    await page.getByTestId('gift-card-dialog').waitFor({ state: 'detached' });
    await waitForToast(page, 'Days added 30');
    expect(sentTo('/user/redeemgiftcard').map((b) => b.giftcard)).toEqual(['NOPE', 'GIFT30']);
  });

  it('cancels a pending order from the orders panel', async () => {
    session = await openSession({ timing, storage: { 'Trovadex-language': 'en', important_notice_shown_1: String(Date.now()) } });
    const { page } = session;
    await page.goto(world.pageUrl);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    // a purchase left at the payment step stays pending
    await openPanel(page, 'shop');
    await page.getByTestId('plan-1').click();
    await page.getByTestId('period-quarter_price').click();
    await page.getByTestId('buy-now').click();
    await page.getByTestId('confirm-payment').waitFor({ timeout: 30_000 });
    const tradeNo = (await page.getByTestId('order-no').textContent()) ?? '';
    await page.getByTestId('go-back').click();

    await openPanel(page, 'orders');
    const row = page.getByTestId(`order-${tradeNo}`);
    await row.waitFor({ timeout: 30_000 });
    expect(await row.getByTestId('order-status').textContent()).toBe('Pending');
    await page.screenshot({ path: path.join(screenshotDir, 'orders-pending-en.png') });
    await row.getByTestId('order-cancel-button').click();
    await page.getByTestId('cancel-dialog').getByText(tradeNo).waitFor();
    await page.getByTestId('confirm-cancel').click();
    await waitForToast(page, 'Order cancelled');
    await expect.poll(() => row.getByTestId('order-status').textContent()).toBe('Cancelled');
    expect(sentTo('/user/order/cancel').at(-1)).toEqual({ trade_no: tradeNo });
  });

  it('invite codes, notices and the traffic log', async () => {
    session = await openSession({ timing, storage: { 'Trovadex-language': 'en', important_notice_shown_1: String(Date.now()) } });
    const { page } = session;
    await page.goto(world.pageUrl);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });

    await page.getByTestId('nav-my_invites').click();
    await page.getByTestId('invite').waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('invite-registered').textContent()).toBe('1');
    await page.getByTestId('generate-code').click();
    await waitForToast(page, 'A new invite code is ready');
    const code = page.locator('[data-testid^="invite-code-"]').first();
    await code.waitFor({ timeout: 30_000 });
    expect(await code.locator('.code-text').textContent()).toMatch(/^INV\d+X0$/);
    // the panel lists a fresh code with status 0: not used yet
    expect(await code.getByTestId('invite-code-status').textContent()).toBe('Available');
    await code.getByTestId('copy-code').click();
    await expect.poll(() => code.getByTestId('copy-code').textContent()).toContain('Copied');

    await openPanel(page, 'notices');
    const notice = page.getByTestId('notice-1');
    await notice.waitFor({ timeout: 30_000 });
    expect(await notice.getByTestId('notice-body').innerHTML()).toBe('<p>Hello</p>');
    expect(await page.getByTestId('notice-2').count()).toBe(0); // not shown by the panel

    await openPanel(page, 'traffic-log');
    await page.getByTestId('traffic-log').waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('total-upload').textContent()).toBe('1 KB');
    expect(await page.getByTestId('total-traffic').textContent()).toBe('5 KB');
    await page.getByTestId('traffic-day-2023-11-14').waitFor();
  });

  it('every panel, in two languages and two themes', async () => {
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['15', '0']) {
        session = await openSession({
          timing,
          storage: { 'Trovadex-language': language, 'Trovadex-theme-index': theme, important_notice_shown_1: String(Date.now()) },
        });
        const { page } = session;
        await page.goto(world.pageUrl);
        await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
        const shot = (name: string) => page.screenshot({ path: path.join(screenshotDir, `${name}-${language}-theme${theme}.png`) });
        await page.getByTestId('nav-settings').click();
        await page.getByTestId('account-services').waitFor();
        await shot('account-services');
        const panels: [string, string][] = [
          ['shop', 'shop'],
          ['orders', 'orders'],
          ['invite', 'invite'],
          ['notices', 'notices'],
          ['traffic-log', 'traffic-log'],
        ];
        for (const [service, ready] of panels) {
          await openPanel(page, service);
          await page.getByTestId(ready).waitFor({ timeout: 30_000 });
          await shot(`panel-${service}`);
        }
        await openPanel(page, 'shop');
        await page.getByTestId('plan-1').click();
        await page.getByTestId('bottom-bar').waitFor();
        await shot('shop-plan');
        await page.getByTestId('gift-card').click();
        await page.getByTestId('gift-card-dialog').waitFor();
        await shot('gift-card');
        await page.keyboard.press('Escape');
        await page.getByTestId('gift-card-dialog').waitFor({ state: 'detached' });
        await page.getByTestId('buy-now').click();
        await page.getByTestId('confirm-payment').waitFor({ timeout: 30_000 });
        await shot('payment-methods');
        await page.getByTestId('go-back').click();
        // sign-in, registration and reset
        await page.getByTestId('nav-settings').click();
        await page.getByTestId('service-logout').click();
        await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
        await shot('auth-login');
        await page.getByTestId('goto-register').click();
        await page.locator('[data-view="register"]').waitFor();
        await shot('auth-register');
        await page.getByTestId('goto-login').click();
        await enterEmail(page, newAccount.email);
        await shot('auth-password');
        await page.getByTestId('forgot-password').click();
        await page.locator('[data-view="reset"]').waitFor();
        await shot('auth-reset');
        // the next round signs in again
        await page.getByTestId('goto-login').click();
        await signInToApp(page, newAccount.email, newAccount.password);
        await session.close();
        session = undefined;
      }
    }
  });
});
