import fs from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startTestWorld } from '../scripts/test-world.mjs';
import { openSession, screenshotDir, signIn, type Session } from './browser';
import { fastTiming, type World } from './world';

// The phone and TV pages the same build carries, chosen by the user agent.
let world: World;
let session: Session | undefined;

const tvAgent = 'Mozilla/5.0 (Linux; Android 12; BRAVIA 4K UR3 Build/STTE.230214.005) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 TV';
const phoneAgent = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36';

beforeAll(async () => {
  world = await startTestWorld();
  fs.mkdirSync(screenshotDir, { recursive: true });
});
afterAll(async () => {
  await world?.stop();
});
afterEach(async () => {
  await session?.close();
  session = undefined;
});

// The pairing commands come with the pairing service; while the program
// answers that it has none, the page is given a session of this test's.
async function pairingWhenMissing(page: Page) {
  const stand = { code: '482913', port: 38888, addresses: ['192.168.50.20'], validSeconds: 300 };
  const replies: Record<string, unknown> = {
    start_pairing_service: stand,
    poll_pairing_result: { ...stand, paired: false, token: null, email: null },
    stop_pairing_service: null,
  };
  const used: string[] = [];
  for (const [name, reply] of Object.entries(replies)) {
    await page.route(`**/invoke/${name}`, async (route) => {
      const response = await route.fetch();
      if (response.status() === 200) return route.fulfill({ response });
      used.push(name);
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    });
  }
  return used;
}

describe('TV', () => {
  it('signs in or pairs: the pairing screen with its QR code, laid out at 1920 x 1080, in two languages and two themes', async () => {
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['15', '0']) {
        session = await openSession({ timing: fastTiming, width: 960, height: 540, userAgent: tvAgent, storage: { 'Trovadex-language': language, 'Trovadex-theme-index': theme } });
        const { page } = session;
        await pairingWhenMissing(page);
        await page.goto(world.pageUrl);
        await page.locator('[data-view="tv-login"]').waitFor({ timeout: 30_000 });
        expect(await page.locator('.tv-stage').getAttribute('data-scale')).toBe('0.5');
        // the remote moves the focus down from the e-mail field's neighbour
        await page.getByTestId('tv-sign-in').focus();
        await page.keyboard.press('ArrowDown');
        await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('pair-with-phone');
        await page.screenshot({ path: path.join(screenshotDir, `tv-sign-in-${language}-theme${theme}.png`) });
        await page.keyboard.press('Enter');
        const qr = page.getByTestId('tv-qr');
        await qr.waitFor({ timeout: 30_000 });
        const code = (await page.getByTestId('tv-code').textContent()) ?? '';
        expect(code).toMatch(/^\d{6}$/);
        const link = new URL((await qr.getAttribute('data-link')) ?? '');
        expect(link.protocol).toBe('pexoraapp:');
        expect(link.host).toBe('pair');
        expect(link.searchParams.get('code')).toBe(code);
        expect(Number(link.searchParams.get('port'))).toBeGreaterThanOrEqual(38888);
        expect(await qr.locator('svg path').count()).toBeGreaterThan(0);
        await expect.poll(() => page.getByTestId('tv-seconds-left').textContent()).toMatch(/\d+s$/);
        await page.screenshot({ path: path.join(screenshotDir, `tv-pairing-${language}-theme${theme}.png`) });
        await session.close();
        session = undefined;
      }
    }
  });
});

describe('phone', () => {
  it('signs in and shows the dashboard tabs and overlays', async () => {
    const { email, password } = world.panel.account;
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['15', '0']) {
        session = await openSession({
          timing: fastTiming,
          width: 390,
          height: 800,
          userAgent: phoneAgent,
          storage: { 'Trovadex-language': language, 'Trovadex-theme-index': theme, important_notice_shown_1: String(Date.now()) },
        });
        const { page } = session;
        const shot = (name: string) => page.screenshot({ path: path.join(screenshotDir, `phone-${name}-${language}-theme${theme}.png`) });
        await page.goto(world.pageUrl);
        await page.locator('[data-current-view="login"], [data-current-view="app"]').waitFor({ timeout: 30_000 });
        if ((await page.locator('[data-current-view="login"]').count()) > 0) {
          await shot('sign-in');
          await signIn(page, email, password);
        }
        await page.getByTestId('phone-home').waitFor({ timeout: 30_000 });
        await shot('home');
        await page.getByTestId('tab-countries').click();
        await page.getByTestId('phone-countries').waitFor();
        await shot('countries');
        await page.getByTestId('tab-shop').click();
        await page.getByTestId('plan-1').waitFor({ timeout: 30_000 });
        await shot('shop');
        await page.getByTestId('tab-settings').click();
        await page.getByTestId('phone-settings').waitFor();
        await shot('settings');
        for (const overlay of ['orders', 'invite', 'notices', 'traffic-log']) {
          await page.getByTestId(`phone-${overlay}`).click();
          await page.getByTestId(`overlay-${overlay}`).waitFor();
          await shot(`overlay-${overlay}`);
          await page.getByTestId(`overlay-${overlay}`).getByRole('button', { name: language === 'en' ? 'Back' : '返回' }).first().click();
        }
        await page.getByTestId('phone-pair-tv').click();
        await page.getByTestId('pair-dialog').waitFor();
        await shot('pair-tv');
        await session.close();
        session = undefined;
      }
    }
  });
});
