import type { Page } from 'playwright-core';

export type { World } from '../scripts/test-world.mjs';

// Discovery tries are cut at 5 s instead of 15 s and the pauses between them
// shortened, so a start that fails five times takes well under a minute.
export const fastTiming = { ossRetryDelayScale: 0.01, ossTryMs: 5000, subscriptionGapMs: 10, noticesDelayMs: 10 };

export const currentView = (page: Page) => page.locator('[data-current-view]').getAttribute('data-current-view');
