import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startTestWorld } from '../scripts/test-world.mjs';
import { answersTo, openSession, screenshotDir, signIn, wrappedLabels, type Session } from './browser';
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

describe('TV', () => {
  it('signs in or pairs: the pairing screen with its QR code, laid out at 1920 x 1080, in two languages and two themes', async () => {
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['15', '0']) {
        session = await openSession({ timing: fastTiming, width: 960, height: 540, userAgent: tvAgent, storage: { 'Trovadex-language': language, 'Trovadex-theme-index': theme } });
        const { page } = session;
        const started = answersTo(page, 'start_pairing_service');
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
        // the program's own pairing service answered
        await expect.poll(() => started.length).toBeGreaterThan(0);
        expect(started.every((a) => a.status === 200)).toBe(true);
        expect(JSON.parse(started.at(-1)!.body).code).toBe(code);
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
        // the home screen's map, drawn once the world outline has loaded
        await page.locator('[data-testid="phone-home"] [data-testid="map"][data-map-ready="true"]').waitFor({ timeout: 30_000 });
        await shot('home');
        expect(await wrappedLabels(page), language).toEqual([]);
        await page.getByTestId('tab-countries').click();
        await page.getByTestId('phone-countries').waitFor();
        await shot('countries');
        await page.getByTestId('tab-shop').click();
        await page.getByTestId('plan-1').waitFor({ timeout: 30_000 });
        await shot('shop');
        // the plan types ("Traffic pack") and "Gift card" each on one line at the phone's width
        expect(await wrappedLabels(page), language).toEqual([]);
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

// Two devices of one account: the phone side is this world's program (signed
// in here, or by the test before), the TV side a second instance of the same
// world with a home of its own. The phone's scan would walk the
// machine's /24 networks; here it is given the TV on loopback, where the TV's
// pairing server listens too, so nothing leaves the machine. The desktop's
// check_session answers a boolean where a phone build answers the user's
// record; the phone page is given that record from its own instance.
describe('pairing a TV with a phone', () => {
  it('the TV shows its code and QR link, the signed-in phone authorises it across origins, the TV goes on signed in', async () => {
    const tvSide = await world.addInstance('tv');
    const { email, password } = world.panel.account;
    let phone: Session | undefined;
    try {
      session = await openSession({ timing: fastTiming, width: 960, height: 540, userAgent: tvAgent, storage: { 'Trovadex-language': 'en', important_notice_shown_1: String(Date.now()) } });
      const tv = session.page;
      const started = answersTo(tv, 'start_pairing_service');
      await tv.goto(tvSide.pageUrl);
      await tv.locator('[data-view="tv-login"]').waitFor({ timeout: 30_000 });
      await tv.getByTestId('pair-with-phone').click();
      const qr = tv.getByTestId('tv-qr');
      await qr.waitFor({ timeout: 30_000 });
      // the screen shows what the program's pairing server answered
      await expect.poll(() => started.length).toBeGreaterThan(0);
      expect(started.every((a) => a.status === 200)).toBe(true);
      const info = JSON.parse(started.at(-1)!.body) as { code: string; port: number; addresses: string[]; validSeconds: number };
      const link = new URL((await qr.getAttribute('data-link')) ?? '');
      expect([link.searchParams.get('ip'), Number(link.searchParams.get('port')), link.searchParams.get('code')]).toEqual([info.addresses[0] ?? 'unknown', info.port, info.code]);
      expect(await tv.getByTestId('tv-code').textContent()).toBe(info.code);

      phone = await openSession({ timing: fastTiming, width: 390, height: 800, userAgent: phoneAgent, storage: { 'Trovadex-language': 'en', important_notice_shown_1: String(Date.now()) } });
      const page = phone.page;
      await page.route('**/invoke/scan_for_tv', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ip: '127.0.0.1', port: info.port }) }));
      await page.route('**/invoke/check_session', async (route) => {
        const real = await route.fetch();
        if (real.status() !== 200 || (await real.text()) !== 'true') return route.fulfill({ response: real });
        const user = await world.invoke('get_user_info');
        return route.fulfill({ status: user.status, contentType: 'application/json', body: user.body });
      });
      const posts: { origin?: string; status?: number; body?: string }[] = [];
      page.on('response', async (r) => {
        if (r.url() !== `http://127.0.0.1:${info.port}/pairing/authorize` || r.request().method() !== 'POST') return;
        posts.push({ origin: r.request().headers().origin, status: r.status(), body: await r.text() });
      });
      await page.goto(world.pageUrl);
      await page.locator('[data-current-view="login"], [data-current-view="app"]').waitFor({ timeout: 30_000 });
      if ((await page.locator('[data-current-view="login"]').count()) > 0) {
        await page.getByTestId('email').fill(email);
        await expect.poll(() => page.getByTestId('login-next').isEnabled(), { timeout: 30_000 }).toBe(true);
        await page.getByTestId('login-next').click();
        await page.getByTestId('password').fill(password);
        await page.getByTestId('sign-in').click();
      }
      await page.getByTestId('phone-home').waitFor({ timeout: 30_000 });
      await page.getByTestId('tab-settings').click();
      await page.getByTestId('phone-pair-tv').click();
      const dialog = page.getByTestId('pair-dialog');
      const typeCode = async (code: string) => {
        await expect.poll(() => dialog.getAttribute('data-phase'), { timeout: 30_000 }).toBe('code');
        for (const [i, d] of [...code].entries()) await page.getByTestId(`pair-digit-${i}`).fill(d);
        await page.getByTestId('pair-authorize').click();
      };
      // a wrong code: the server's refusal is readable across origins and shown as it stands
      const wrong = info.code.slice(0, 5) + String((Number(info.code[5]) + 1) % 10);
      await typeCode(wrong);
      await expect.poll(() => page.getByTestId('pair-failed').textContent(), { timeout: 30_000 }).toBe('配对码错误');
      expect(await tv.getByTestId('tv-pairing').getAttribute('data-phase')).toBe('waiting');
      await page.getByTestId('pair-rescan').click();
      await typeCode(info.code);
      await page.getByTestId('pair-success').waitFor({ timeout: 30_000 });
      await page.screenshot({ path: path.join(screenshotDir, 'phone-pair-tv-success-en.png') });
      // each answer is kept once its body has been read, after the page saw it
      await expect.poll(() => posts.map((p) => [p.origin, p.status])).toEqual([
        [world.origin, 401],
        [world.origin, 200],
      ]);
      expect(JSON.parse(posts[1].body ?? '')).toEqual({ success: true, message: '配对成功' });

      // the TV's poll sees the pairing, and it goes on to its signed-in screen
      await tv.getByTestId('tv-pairing-success').waitFor({ timeout: 30_000 });
      await tv.locator('[data-current-view="app"]').waitFor({ timeout: 30_000 });
      await tv.getByTestId('tv-home').waitFor();
      await tv.locator('.tv-map [data-testid="map"][data-map-ready="true"]').waitFor({ timeout: 30_000 });
      await tv.screenshot({ path: path.join(screenshotDir, 'tv-home-after-pairing-en.png') });
      await tv.getByTestId('tv-nav-settings').click();
      expect(await tv.getByTestId('tv-settings').textContent()).toContain(email);
    } finally {
      await phone?.close();
      await tvSide.stop();
    }
  });
});
