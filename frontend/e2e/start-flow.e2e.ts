import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startTestWorld } from '../scripts/test-world.mjs';
import { answersTo, enterEmail, errorRecord, holdAnswers, openSession, screenshotDir, type Session } from './browser';
import { currentView, fastTiming, type World } from './world';

// One world for the file, walked in order: a fresh home, signing in through
// the page, then starts with the credentials the sign-in stored.
let world: World;
let session: Session | undefined;

beforeAll(async () => {
  world = await startTestWorld();
});
afterAll(async () => {
  await world?.stop();
});
afterEach(async () => {
  world?.panel.knobs({});
  await session?.close();
  session = undefined;
});

const requestsTo = (route: string) => world.panel.requests().filter((r) => r.path === `/api/v1${route}`);

describe('a fresh home', () => {
  it('no credentials: the sign-in page once discovery found the panel, in two languages and two themes', async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    const titles: Record<string, string> = {};
    for (const language of ['en', 'zh-CN']) {
      for (const theme of ['15', '0']) {
        session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': language, 'Trovadex-theme-index': theme } });
        const { page } = session;
        const credentials = answersTo(page, 'has_credentials');
        const discovery = answersTo(page, 'init_oss_config');
        await page.goto(world.pageUrl);
        await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
        await expect.poll(() => credentials).toEqual([{ status: 200, body: 'false' }]);
        await expect.poll(() => discovery.map((a) => a.status)).toEqual([200]);
        expect(JSON.parse(discovery[0].body).bestApi).toBe(world.panel.url);
        // the first step's button waits for the site configuration
        await page.getByTestId('email').fill('someone@panel.test');
        await expect.poll(() => page.getByTestId('login-next').isEnabled()).toBe(true);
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

  it('a back end whose discovery hangs ends in the time-out view', async () => {
    // the panel holds its guest configuration well past the page's safety period,
    // which is short so that the page is seconds ahead of the panel
    world.panel.knobs({ routes: { 'GET /guest/comm/config': { delay_ms: 4000 } } });
    const before = requestsTo('/guest/comm/config').length;
    session = await openSession({ timing: { ...fastTiming, safetyMs: 300 }, storage: { 'Trovadex-language': 'de' } });
    const { page } = session;
    const discovery = answersTo(page, 'init_oss_config');
    // The program's answers are held back from the page until the view has
    // been read, so the view can only have come from the page's own period.
    const release = await holdAnswers(page, 'init_oss_config');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="init_error"]').waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('init-error').textContent()).toBe('Der Start dauerte zu lange. Netzwerk prüfen und erneut versuchen');
    // the call reached the program, which is still waiting on the panel
    expect(discovery).toEqual([]);
    await expect.poll(() => requestsTo('/guest/comm/config').length).toBeGreaterThan(before);
    release();
  });
});

describe('signing in', () => {
  it("the page's own form: a wrong password is refused with the panel's reason, the right one opens the main screen", async () => {
    const { email, password } = world.panel.account;
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const logins = answersTo(page, 'login');
    const events = page.waitForResponse((r) => new URL(r.url()).pathname === '/events');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
    await enterEmail(page, email);
    const submit = page.getByTestId('sign-in');
    await page.getByTestId('password').fill('not-the-password');
    await submit.click();
    const toast = page.getByTestId('toast');
    await toast.waitFor();
    await expect.poll(() => logins.length).toBe(1);
    expect(logins[0].status).toBe(400);
    const refusal = errorRecord(logins[0]);
    expect(refusal.message).toContain('邮箱或密码错误');
    expect(await toast.locator('.toast-description').textContent()).toBe(refusal.message);
    expect(await currentView(page)).toBe('login');

    await page.getByTestId('password').fill(password);
    await submit.click();
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    await expect.poll(() => logins.map((a) => a.status)).toEqual([400, 200]);
    await page.getByTestId('dashboard').getByText(email).waitFor();
    // what the panel was sent is what was typed
    const sent = requestsTo('/passport/auth/login').map((r) => JSON.parse(r.body));
    expect(sent).toEqual([
      { email, password: 'not-the-password' },
      { email, password },
    ]);
    // the page's event stream reaches the program with the token
    const stream = await events;
    expect(stream.status()).toBe(200);
    expect(stream.headers()['content-type']).toMatch(/^text\/event-stream/);
    // after sign-in the page has the program download the subscription
    await expect.poll(() => requestsTo('/client/subscribe').length, { timeout: 30_000 }).toBeGreaterThan(0);
  });
});

describe('signed in', () => {
  it('credentials stored: the main screen at once, then the user from the panel', async () => {
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const credentials = answersTo(page, 'has_credentials');
    const userInfo = page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/get_user_info');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    await expect.poll(() => credentials).toEqual([{ status: 200, body: 'true' }]);
    expect((await userInfo).status()).toBe(200);
    await page.getByTestId('dashboard').getByText(world.panel.account.email).waitFor();
    // the panel's important notice, shown once over the main screen
    const notice = page.locator('.notice-dialog');
    await notice.waitFor({ timeout: 30_000 });
    expect(await notice.locator('.dialog-title').textContent()).toBe('Welcome');
    expect(await notice.locator('.notice-content').textContent()).toBe('Hello');
    await notice.getByRole('button', { name: 'Got it' }).click();
    await notice.waitFor({ state: 'detached' });
    await page.getByTestId('nav-rules').click();
    await page.getByTestId('panel-rules').waitFor();
    await page.getByTestId('nav-rules').click();
    await page.getByTestId('panel-rules').waitFor({ state: 'detached' });
    await page.screenshot({ path: path.join(screenshotDir, 'main-screen-en.png') });
  });

  it('a failing user-info call that is no session error keeps the main screen', async () => {
    world.panel.knobs({ routes: { 'GET /user/info': { status: 500, body: { message: 'stand-in failure' } } } });
    // the next read must go to the panel, not to the program's cache
    expect((await world.invoke('invalidate_cache', { key: 'user_info' })).status).toBe(200);
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const userInfo = answersTo(page, 'get_user_info');
    await page.goto(world.pageUrl);
    await expect.poll(() => userInfo.length, { timeout: 30_000 }).toBe(1);
    expect(userInfo[0].status).toBe(400);
    expect(['E4004', 'E4005']).not.toContain(errorRecord(userInfo[0]).code);
    await page.locator('[data-view="app"]').waitFor();
    await page.waitForTimeout(200);
    expect(await currentView(page)).toBe('app');
    expect(await page.getByTestId('dashboard').isVisible()).toBe(true);
  });

  it('a session the panel has ended: the sign-in page', async () => {
    const endedSession = 'Bearer standin-auth-1'; // the panel's session of its first account
    const before = world.panel.requests().length;
    world.panel.knobs({ expired_auth: [endedSession] });
    expect((await world.invoke('invalidate_cache', { key: 'user_info' })).status).toBe(200);
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const userInfo = answersTo(page, 'get_user_info');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="login"]').waitFor({ timeout: 30_000 });
    await expect.poll(() => userInfo.length).toBe(1);
    // a stock panel answers an ended session with 403, which keeps the code of a refused access
    expect(errorRecord(userInfo[0]).code).toBe('E4004');
    // the refusal is the panel's answer to the stored session, not a guess of the program's
    const asked = world.panel.requests().slice(before).filter((r) => r.path.startsWith('/api/v1/user/'));
    expect(asked.map((r) => r.headers.Authorization)).toContain(endedSession);
  });
});
