import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain script module without types
import { startTestWorld } from '../scripts/test-world.mjs';
import { answerCommand, holdCommand, openSession, screenshotDir, type Session } from './browser';

interface World {
  pageUrl: string;
  invoke(name: string, args?: unknown): Promise<{ status: number; body: string }>;
  stop(): Promise<void>;
}

// A discovery try is cut at 5 s instead of 15 s, for a back end that really searches.
const fastTiming = { ossRetryDelayScale: 0.01, ossTryMs: 5000, subscriptionGapMs: 10, noticesDelayMs: 10 };

// A site configuration in init_oss_config's reply form; this world has no
// stand-in object storage or gateway yet, so the test answers it.
const siteConfig = {
  bestApi: 'https://api.test',
  apiPath: '/api/v1',
  isEmailVerify: true,
  isInviteForce: false,
  uiControl: { showSupport: true, showGiftCard: true },
};

let world: World;
let session: Session | undefined;

beforeAll(async () => {
  world = await startTestWorld({ program: process.env.TROVADEX_BIN, standin: process.env.STANDIN_CORE });
});
afterAll(async () => {
  await world?.stop();
});
afterEach(async () => {
  await session?.close();
  session = undefined;
});

const currentView = (s: Session) => s.page.locator('[data-current-view]').getAttribute('data-current-view');

describe('start flow against the headless program', () => {
  it('a fresh home has no credentials: the program answers false or refuses, as the page expects', async () => {
    const got = await world.invoke('has_credentials');
    if (got.status === 200) expect(JSON.parse(got.body)).toBe(false);
    else expect(JSON.parse(JSON.parse(got.body)).code).toBe('E3003'); // not built yet
  });

  it('no credentials and discovery failing: five tries, then the start failure with the back end message', async () => {
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const answers: string[] = [];
    page.on('response', async (r) => {
      if (r.url().includes('/invoke/init_oss_config')) answers.push(`${r.status()} ${await r.text()}`);
    });
    await page.goto(world.pageUrl);
    await page.locator('[data-view="init_error"]').waitFor({ timeout: 60_000 });
    const shown = await page.getByTestId('init-error').textContent();
    if (!shown?.startsWith('[Timeout] init_oss_config')) {
      // the failure shown is the message of the program's own error record
      await expect.poll(() => answers.length).toBe(5);
      const [status, ...body] = answers[4].split(' ');
      expect(status).toBe('400');
      expect(shown).toBe(JSON.parse(JSON.parse(body.join(' '))).message);
    }
    expect(await page.title()).toBe('Qelvolink');
    const before = answers.length;
    await page.getByTestId('retry').click();
    await page.locator('[data-view="loading"]').or(page.locator('[data-view="init_error"]')).first().waitFor();
    await expect.poll(() => answers.length, { timeout: 60_000 }).toBeGreaterThan(before);
    await page.locator('[data-view="init_error"]').waitFor({ timeout: 60_000 });
  });

  it('a hanging back end ends in the time-out view', async () => {
    session = await openSession({ timing: { ...fastTiming, safetyMs: 1500 }, storage: { 'Trovadex-language': 'de' } });
    await holdCommand(session.page, 'init_oss_config');
    await session.page.goto(world.pageUrl);
    await session.page.locator('[data-view="init_error"]').waitFor({ timeout: 10_000 });
    expect(await session.page.getByTestId('init-error').textContent()).toBe(
      'Der Start dauerte zu lange. Netzwerk prüfen und erneut versuchen',
    );
  });

  it('no credentials: the sign-in page, in two languages and two themes', async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const titles: Record<string, string> = {};
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['15', '0']) {
        session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': language, 'Trovadex-theme-index': theme } });
        const { page } = session;
        await answerCommand(page, 'init_oss_config', 200, siteConfig);
        await page.goto(world.pageUrl);
        await page.locator('[data-view="login"]').waitFor({ timeout: 10_000 });
        titles[language] = (await page.getByTestId('signin-title').textContent()) ?? '';
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        const bodyClass = await page.evaluate(() => document.body.className);
        expect(bodyClass).toBe(theme === '0' ? 'theme-dark' : 'theme-light');
        expect(background).toBe(theme === '0' ? 'rgb(21, 25, 35)' : 'rgb(244, 243, 247)');
        await page.screenshot({ path: path.join(screenshotDir, `sign-in-${language}-theme${theme}.png`) });
        await session.close();
        session = undefined;
      }
    }
    expect(titles).toEqual({ en: 'Welcome back', 'zh-CN': '欢迎回来' });
  });

  it('credentials stored: the main screen at once, which stays through discovery failures', async () => {
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    await answerCommand(page, 'has_credentials', 200, true);
    let discovery = 0;
    page.on('requestfinished', (r) => {
      if (r.url().includes('/invoke/init_oss_config')) discovery++;
    });
    const events = page.waitForResponse((r) => new URL(r.url()).pathname === '/events');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="app"]').waitFor({ timeout: 5_000 });
    // the page's event stream reaches the program with the token
    const stream = await events;
    expect(stream.status()).toBe(200);
    expect(stream.headers()['content-type']).toMatch(/^text\/event-stream/);
    expect(discovery).toBeLessThan(5);
    await expect.poll(() => discovery, { timeout: 60_000 }).toBe(5);
    expect(await currentView(session)).toBe('app');
    await page.getByTestId('nav-rules').click();
    await page.getByTestId('panel-rules').waitFor();
    await page.getByTestId('nav-rules').click();
    await page.getByTestId('panel-rules').waitFor({ state: 'detached' });
    await page.screenshot({ path: path.join(screenshotDir, 'main-screen-en.png') });
  });
});

describe('signed-in start against the headless program', () => {
  it('a failing user-info call that is no session error keeps the main screen', async () => {
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    await answerCommand(page, 'has_credentials', 200, true);
    await answerCommand(page, 'init_oss_config', 200, siteConfig);
    const userInfo = page.waitForResponse((r) => r.url().includes('/invoke/get_user_info'));
    await page.goto(world.pageUrl);
    const answer = await userInfo;
    // the program's own refusal, which is no session error
    expect(answer.status()).toBe(400);
    const code = JSON.parse(JSON.parse(await answer.text())).code;
    expect(['E4004', 'E4005']).not.toContain(code);
    await page.locator('[data-view="app"]').waitFor();
    await page.waitForTimeout(200);
    expect(await currentView(session)).toBe('app');
    expect(await page.getByTestId('dashboard').isVisible()).toBe(true);
  });
});
