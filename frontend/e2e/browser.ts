import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { expect } from 'vitest';

export const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

// Debian's Chromium, headless, every name resolved to nowhere but loopback.
export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

export interface Session {
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

export interface PageSetup {
  storage?: Record<string, string>;
  timing?: Record<string, number>;
  width?: number;
  height?: number;
  userAgent?: string;
}

// One fresh profile per test, so stored preferences never leak between tests.
export async function openSession(setup: PageSetup = {}): Promise<Session> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trovadex-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: setup.width ?? 1100, height: setup.height ?? 720 },
    locale: 'en-US',
    ...(setup.userAgent ? { userAgent: setup.userAgent } : {}),
  });
  await context.addInitScript(
    ({ storage, timing }) => {
      if (timing) (window as unknown as { __TROVADEX_TIMING__: unknown }).__TROVADEX_TIMING__ = timing;
      // only before the page's first start, so the page's own changes hold across reloads
      if (storage && !sessionStorage.getItem('__seeded')) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    },
    { storage: setup.storage, timing: setup.timing },
  );
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export interface Answer {
  status: number;
  body: string;
}

// The program's answers to one command, as the page gets them.
export function answersTo(page: Page, name: string): Answer[] {
  const answers: Answer[] = [];
  const pathname = `/invoke/${encodeURIComponent(name)}`;
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname !== pathname) return;
    answers.push({ status: r.status(), body: await r.text() });
  });
  return answers;
}

// Holds the program's answers to this command back from the page (each is
// fetched, then kept) until the returned function lets them through, so a
// test can read the page while no answer can have arrived.
export async function holdAnswers(page: Page, name: string): Promise<() => void> {
  let release!: () => void;
  const released = new Promise<void>((r) => (release = r));
  await page.route(`**/invoke/${encodeURIComponent(name)}`, async (route) => {
    try {
      const response = await route.fetch({ timeout: 120_000 });
      await released;
      await route.fulfill({ response });
    } catch {
      // the page went away first (a step of the test failed)
    }
  });
  return release;
}

// A failure answer's error record: the bridge's body is the JSON text of the
// record's own JSON text.
export function errorRecord(answer: Answer): { code: string; message: string } {
  return JSON.parse(JSON.parse(answer.body));
}

// SCREENSHOT_DIR (CTest sets one in the build tree), else test-results here.
export const screenshotDir = process.env.SCREENSHOT_DIR
  ? path.resolve(process.env.SCREENSHOT_DIR)
  : path.resolve(__dirname, '..', 'test-results', 'screenshots');

// The sign-in form's first step: the e-mail, then "next" once the site
// configuration has enabled it.
export async function enterEmail(page: Page, email: string): Promise<void> {
  await page.getByTestId('email').fill(email);
  const next = page.getByTestId('login-next');
  await expect.poll(() => next.isEnabled()).toBe(true);
  await next.click();
}

// Both steps of the sign-in form; the caller waits for the view it expects.
export async function signIn(page: Page, email: string, password: string): Promise<void> {
  await enterEmail(page, email);
  await page.getByTestId('password').fill(password);
  await page.getByTestId('sign-in').click();
}

// The panel's important notice shows once over a fresh main screen.
export async function closeStartNotice(page: Page): Promise<void> {
  const notice = page.locator('.notice-dialog');
  await notice.waitFor({ timeout: 30_000 });
  await notice.getByRole('button', { name: 'Got it' }).click();
  await notice.waitFor({ state: 'detached' });
}

// The shown buttons whose label does not sit whole on one line: a text of
// one that takes a second line, or runs past the button's edge. Buttons
// matching `except` are left out.
export async function wrappedLabels(page: Page, except?: string): Promise<string[]> {
  return page.evaluate((skip) => {
    const wrapped: string[] = [];
    for (const button of document.querySelectorAll('button')) {
      if (button.offsetParent === null || (skip && button.matches(skip))) continue;
      const box = button.getBoundingClientRect();
      const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if ((node.textContent ?? '').trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const twoLines = rects.some((r) => Math.abs(r.top - rects[0].top) > 2);
        const past = rects.some((r) => r.left < box.left - 1 || r.right > box.right + 1);
        if (twoLines || past) wrapped.push((node.textContent ?? '').trim());
      }
    }
    return wrapped;
  }, except ?? null);
}

// The navigation column's labels that do not fit it: one that runs past its
// button, or a word of one wider than the column (so broken inside the word).
export async function navLabelsCut(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas').getContext('2d')!;
    return [...document.querySelectorAll<HTMLElement>('.nav-item > span')]
      .filter((label) => {
        const style = getComputedStyle(label);
        canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room = (label.parentElement as HTMLElement).clientWidth;
        const wordTooWide = (label.textContent ?? '').split(/\s+/).some((w) => canvas.measureText(w).width > room);
        return wordTooWide || label.scrollWidth > label.clientWidth || label.getBoundingClientRect().width > room;
      })
      .map((label) => label.textContent ?? '');
  });
}

// How many of a list's entries are wholly in view once the list is scrolled
// into view: inside every box around it that clips, and inside the window.
export async function entriesInView(list: Locator, entries: string): Promise<number> {
  await list.scrollIntoViewIfNeeded();
  return list.evaluate((box, selector) => {
    let top = 0;
    let bottom = window.innerHeight;
    for (let el: Element | null = box; el; el = el.parentElement) {
      if (el !== box && getComputedStyle(el).overflowY === 'visible') continue;
      const r = el.getBoundingClientRect();
      top = Math.max(top, r.top);
      bottom = Math.min(bottom, r.bottom);
    }
    return [...box.querySelectorAll(selector)].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.height > 0 && r.top >= top - 1 && r.bottom <= bottom + 1;
    }).length;
  }, entries);
}
