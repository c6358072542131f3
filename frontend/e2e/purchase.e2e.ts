import fs from 'node:fs';
import path from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startTestWorld } from '../scripts/test-world.mjs';
import { answersTo, openSession, screenshotDir, signIn, wrappedLabels, type Session } from './browser';
import { fastTiming, type World } from './world';

// A purchase as the stand-in panel charges it, walked in order by an account
// that starts without a plan: the payment step's fees, "I have paid" while
// the panel has not seen the payment yet, the plan it brings, then a plan
// paid in full with nothing left to pay; then the same screens in Chinese.
let world: World;
let session: Session | undefined;

const timing = { ...fastTiming, paymentPollMs: 200 };
const storage = (language: string) => ({ 'Trovadex-language': language, important_notice_shown_1: String(Date.now()) });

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

const shot = (page: Page, name: string) => page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });

// The main screen, signed in first when the program is not yet.
async function openApp(language: string): Promise<Page> {
  session = await openSession({ timing, storage: storage(language) });
  const { page } = session;
  await page.goto(world.pageUrl);
  await page.locator('[data-view="app"], [data-view="login"]').waitFor({ timeout: 30_000 });
  if ((await page.locator('[data-view="login"]').count()) > 0) {
    await signIn(page, world.panel.account.email, world.panel.account.password);
  }
  await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
  return page;
}

// The settings panel, opened from the navigation column (which toggles it).
async function openSettings(page: Page) {
  await expect.poll(() => page.locator('.overlay-panel').count()).toBeLessThanOrEqual(1);
  if ((await page.getByTestId('panel-settings').count()) === 0) await page.getByTestId('nav-settings').click();
  await page.getByTestId('account-services').waitFor();
}

async function openShop(page: Page) {
  await openSettings(page);
  await page.getByTestId('service-shop').click();
  await page.getByTestId('shop').waitFor({ timeout: 30_000 });
}

async function closePanels(page: Page) {
  if ((await page.getByTestId('panel-settings').count()) === 0) await page.getByTestId('nav-settings').click();
  await page.getByTestId('nav-settings').click();
  await expect.poll(() => page.locator('.overlay-panel').count()).toBe(0);
}

// The IP panel's own look-up has ended (in this world it asks sites it cannot
// reach, so it ends with "-").
const ipLookedUp = (page: Page) => expect.poll(() => page.getByTestId('real-ip').textContent(), { timeout: 90_000 }).not.toBe('...');

const notifyPaid = async (tradeNo: string) => {
  const notified = await fetch(`${world.panel.url}/api/v1/guest/payment/notify/standin/p1`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ trade_no: tradeNo }),
  });
  expect(notified.status).toBe(200);
};

const orderDetail = async (tradeNo: string) => JSON.parse((await world.invoke('get_order_detail', { tradeNo })).body);

// Two boxes side by side: on one line, the first left of the second.
async function sideBySide(first: Locator, second: Locator) {
  const [a, b] = [await first.boundingBox(), await second.boundingBox()];
  expect(a && b).toBeTruthy();
  expect(a!.y < b!.y + b!.height && b!.y < a!.y + a!.height).toBe(true);
  expect(a!.x + a!.width).toBeLessThanOrEqual(b!.x + 1);
}

describe('purchase', () => {
  it('shows each method fee and amount due as the panel charges it, and "I have paid" waits for the panel', async () => {
    const page = await openApp('en');
    const checkouts = answersTo(page, 'checkout_order');
    await openSettings(page);
    expect(await page.getByTestId('account-plan').textContent()).toBe('Free');
    await shot(page, 'settings-before-purchase-en');

    await page.getByTestId('service-shop').click();
    await page.getByTestId('plan-1').click();
    await page.getByTestId('buy-now').click();
    await page.getByTestId('confirm-payment').waitFor({ timeout: 30_000 });
    const tradeNo = (await page.getByTestId('order-no').textContent()) ?? '';
    // Basic, a month: ¥19.90; the card takes 1.5 % (29.85 cents, rounded as the
    // panel rounds), the QR code a fixed ¥1.00
    const card = page.getByTestId('method-1');
    const qr = page.getByTestId('method-2');
    expect(await card.getByTestId('method-fee').textContent()).toBe('Handling fee 1.5% (¥0.30)');
    expect(await card.getByTestId('method-amount').textContent()).toBe('¥20.20');
    expect(await qr.getByTestId('method-fee').textContent()).toBe('Handling fee ¥1.00');
    expect(await qr.getByTestId('method-amount').textContent()).toBe('¥20.90');
    for (const [method, due] of [[qr, '¥20.90'], [card, '¥20.20']] as const) {
      await method.click();
      expect(await page.getByTestId('order-amount-due').textContent()).toBe(due);
      expect(await page.getByTestId('footer-amount').textContent()).toBe(due);
    }
    await sideBySide(page.getByTestId('footer-amount'), page.getByTestId('confirm-payment'));
    expect(await wrappedLabels(page)).toEqual([]);
    await shot(page, 'payment-step-en');

    await page.getByTestId('confirm-payment').click();
    await page.getByTestId('payment-page-opened').waitFor({ timeout: 30_000 });
    await expect.poll(() => checkouts.map((a) => a.status)).toEqual([200]);
    // what the panel charges is what the step showed
    const charged = await orderDetail(tradeNo);
    expect(charged).toMatchObject({ status: 0, total_amount: 1990, handling_amount: 30, payment_id: 1 });
    await sideBySide(page.getByTestId('checkout-cancel'), page.getByTestId('payment-completed'));
    expect(await wrappedLabels(page)).toEqual([]);
    await shot(page, 'payment-checkout-en');

    // "I have paid" before the panel knows: the order stays waiting, and the poll goes on
    await page.getByTestId('payment-completed').click();
    await page.getByTestId('shop').waitFor();
    expect(await page.getByTestId('pending-hint').textContent()).toBe('You have 1 pending order(s)');
    await notifyPaid(tradeNo);
    await page.getByTestId('order-success').waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('order-success-text').textContent()).toBe('Thank you! Your plan is now active');
    expect(await orderDetail(tradeNo)).toMatchObject({ status: 1 });
    await page.getByTestId('payment-done').click();

    await openSettings(page);
    await expect.poll(() => page.getByTestId('account-plan').textContent(), { timeout: 30_000 }).toBe('Basic');
    await page.getByTestId('service-shop').click();
    await page.getByTestId('shop').waitFor({ timeout: 30_000 });
    await expect.poll(() => page.getByTestId('pending-hint').count()).toBe(0);
  });

  it('a plan with nothing to pay is paid from the balance, and the settings name it', async () => {
    const page = await openApp('en');
    await openShop(page);
    await page.getByTestId('type-onetime').click();
    await page.getByTestId('plan-2').click();
    await page.getByTestId('buy-now').click();
    await page.getByTestId('order-success').waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('order-success-text').textContent()).toBe('Paid in full from your balance');
    await page.getByTestId('payment-done').click();
    await openSettings(page);
    await expect.poll(() => page.getByTestId('account-plan').textContent(), { timeout: 30_000 }).toBe('Pro');
    expect(await wrappedLabels(page)).toEqual([]);
    // the success step's confetti has settled
    await expect.poll(() => page.locator('body > canvas').count()).toBe(0);
    await shot(page, 'settings-after-purchase-en');
    await closePanels(page);
    expect(await wrappedLabels(page)).toEqual([]);
    await ipLookedUp(page);
    await shot(page, 'main-after-purchase-en');
  });

  it('a QR checkout draws the payment address as a code, and its cancel cancels the order on the panel', async () => {
    const page = await openApp('en');
    await openShop(page);
    await page.getByTestId('plan-1').click();
    await page.getByTestId('buy-now').click();
    await page.getByTestId('method-2').click({ timeout: 30_000 });
    await page.getByTestId('confirm-payment').click();
    const qr = page.getByTestId('payment-qr');
    await qr.waitFor({ timeout: 30_000 });
    const tradeNo = (await page.getByTestId('order-no').textContent()) ?? '';
    // the panel's QR method sends the address the buyer's phone scans
    expect((await orderDetail(tradeNo)).status).toBe(0);
    expect(await qr.locator('svg path').count()).toBeGreaterThan(0);
    const box = await qr.boundingBox();
    expect(box!.width).toBeGreaterThanOrEqual(150);
    await qr.screenshot({ path: path.join(screenshotDir, 'payment-qr-code-en.png') });
    await shot(page, 'payment-checkout-qr-en');

    await page.getByTestId('checkout-cancel').click();
    await page.getByTestId('shop').waitFor({ timeout: 30_000 });
    await expect.poll(async () => (await orderDetail(tradeNo)).status).toBe(2);
    await expect.poll(() => page.getByTestId('toast').allTextContents()).toContain('Order cancelled');
    await expect.poll(() => page.getByTestId('pending-hint').count()).toBe(0);
  });

  it('the same screens in Chinese', async () => {
    const page = await openApp('zh-CN');
    expect(await wrappedLabels(page)).toEqual([]);
    await ipLookedUp(page);
    await shot(page, 'main-after-purchase-zh-CN');
    await openSettings(page);
    await expect.poll(() => page.getByTestId('account-plan').textContent(), { timeout: 30_000 }).toBe('Pro');
    expect(await wrappedLabels(page)).toEqual([]);
    await shot(page, 'settings-after-purchase-zh-CN');

    await page.getByTestId('service-shop').click();
    await page.getByTestId('shop').waitFor({ timeout: 30_000 });
    await page.getByTestId('plan-1').click();
    await page.getByTestId('period-quarter_price').click();
    await page.getByTestId('buy-now').click();
    await page.getByTestId('confirm-payment').waitFor({ timeout: 30_000 });
    // a quarter of Basic: ¥54.90; 1.5 % is 82.35 cents
    expect(await page.getByTestId('method-1').getByTestId('method-fee').textContent()).toBe('手续费 1.5% (¥0.82)');
    expect(await page.getByTestId('method-1').getByTestId('method-amount').textContent()).toBe('¥55.72');
    expect(await page.getByTestId('method-2').getByTestId('method-amount').textContent()).toBe('¥55.90');
    await sideBySide(page.getByTestId('footer-amount'), page.getByTestId('confirm-payment'));
    expect(await wrappedLabels(page)).toEqual([]);
    await shot(page, 'payment-step-zh-CN');
    await page.getByTestId('method-2').click();
    await page.getByTestId('confirm-payment').click();
    await page.getByTestId('payment-qr').waitFor({ timeout: 30_000 });
    const tradeNo = (await page.getByTestId('order-no').textContent()) ?? '';
    expect(await orderDetail(tradeNo)).toMatchObject({ total_amount: 5490, handling_amount: 100, payment_id: 2 });
    await sideBySide(page.getByTestId('checkout-cancel'), page.getByTestId('payment-completed'));
    await shot(page, 'payment-checkout-zh-CN');
    await page.getByTestId('checkout-cancel').click();
  });
});
