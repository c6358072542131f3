import type { Page } from 'playwright-core';

export type { World } from '../scripts/test-world.mjs';

// The pauses between discovery tries shortened, so a start that fails five
// times takes seconds. A try's own limit stays long: every try here ends with
// the program's answer, which a loaded machine may take seconds to give.
export const fastTiming = { ossRetryDelayScale: 0.01, ossTryMs: 30_000, subscriptionGapMs: 10, noticesDelayMs: 10 };

export const currentView = (page: Page) => page.locator('[data-current-view]').getAttribute('data-current-view');
