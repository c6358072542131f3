import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startTestWorld } from '../scripts/test-world.mjs';
import { answersTo, errorRecord, openSession, type Answer, type Session } from './browser';
import { currentView, fastTiming, type World } from './world';

// A world whose object storage is gone: the program signed in while it was
// there, then storage stopped and the stored site document dropped, so every
// discovery the page asks for really fails.
let world: World;
let session: Session | undefined;

async function ok(name: string, args?: unknown): Promise<string> {
  const got = await world.invoke(name, args);
  expect(got, name).toMatchObject({ status: 200 });
  return got.body;
}

beforeAll(async () => {
  world = await startTestWorld();
  const { email, password } = world.panel.account;
  await ok('init_oss_config');
  await ok('login', { email, password });
  await world.storage.stop();
  await ok('clear_oss_cache');
});
afterAll(async () => {
  await world?.stop();
});
afterEach(async () => {
  await session?.close();
  session = undefined;
});

// Every try the program's own refusal, the object-storage stage failing.
function expectFailedTries(answers: Answer[], count: number) {
  expect(answers).toHaveLength(count);
  for (const a of answers) {
    expect(a.status).toBe(400);
    expect(errorRecord(a).message).toContain('E_OSS_INIT');
  }
}

describe('discovery failing against the headless program', () => {
  it('credentials stored: the main screen at once, which stays through five failed tries', async () => {
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const discovery = answersTo(page, 'init_oss_config');
    // The tries are held until the main screen is up, so they cannot all be done first.
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    await page.route('**/invoke/init_oss_config', async (route) => {
      await released;
      await route.continue();
    });
    await page.goto(world.pageUrl);
    await page.locator('[data-view="app"]').waitFor({ timeout: 30_000 });
    expect(discovery.length).toBeLessThan(5);
    release();
    await expect.poll(() => discovery.length, { timeout: 60_000 }).toBe(5);
    expectFailedTries(discovery, 5);
    expect(await currentView(page)).toBe('app');
    expect(await page.getByTestId('dashboard').isVisible()).toBe(true);
  });

  it("signed out: five failed tries, then the start failure with the program's message; retry tries again", async () => {
    expect(await ok('logout')).toBe('null');
    session = await openSession({ timing: fastTiming, storage: { 'Trovadex-language': 'en' } });
    const { page } = session;
    const credentials = answersTo(page, 'has_credentials');
    const discovery = answersTo(page, 'init_oss_config');
    await page.goto(world.pageUrl);
    await page.locator('[data-view="init_error"]').waitFor({ timeout: 60_000 });
    await expect.poll(() => discovery.length).toBe(5);
    // an answer is kept once its body has been read, which nothing orders before the tries'
    await expect.poll(() => credentials).toEqual([{ status: 200, body: 'false' }]);
    expectFailedTries(discovery, 5);
    expect(await page.getByTestId('init-error').textContent()).toBe(errorRecord(discovery[4]).message);
    expect(await page.title()).toBe('Qelvolink');

    await page.getByTestId('retry').click();
    await expect.poll(() => discovery.length, { timeout: 60_000 }).toBe(10);
    await page.locator('[data-view="init_error"]').waitFor({ timeout: 30_000 });
    expectFailedTries(discovery, 10);
  });
});
