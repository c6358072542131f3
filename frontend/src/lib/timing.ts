// The periods of the start flow. Browser tests shorten them by setting
// window.__TROVADEX_TIMING__ before the page's scripts run; unit tests pass
// their own.
export interface Timing {
  safetyMs: number;
  credentialsMs: number;
  permissionMs: number;
  ossTryMs: number;
  ossTries: number;
  ossRetryDelayMs(failedTry: number): number;
  userInfoMs: number;
  subscriptionTries: number;
  subscriptionGapMs: number;
  noticesDelayMs: number;
  platformMs: number;
  ossSharedMaxAgeMs: number;
  paymentPollMs: number;
  paymentPollLimitMs: number;
}

export const defaultTiming: Timing = {
  safetyMs: 20_000,
  credentialsMs: 3_000,
  permissionMs: 15_000,
  ossTryMs: 15_000,
  ossTries: 5,
  ossRetryDelayMs: (n) => n * 1000,
  userInfoMs: 10_000,
  subscriptionTries: 3,
  subscriptionGapMs: 2_000,
  noticesDelayMs: 1_000,
  platformMs: 3_000,
  ossSharedMaxAgeMs: 30_000,
  paymentPollMs: 5_000,
  paymentPollLimitMs: 900_000,
};

type TimingOverride = Partial<Omit<Timing, 'ossRetryDelayMs'>> & { ossRetryDelayScale?: number };

declare global {
  interface Window {
    __TROVADEX_TIMING__?: TimingOverride;
  }
}

export function pageTiming(): Timing {
  const o = typeof window === 'undefined' ? undefined : window.__TROVADEX_TIMING__;
  if (!o) return defaultTiming;
  const numeric = Object.fromEntries(
    Object.entries(o).filter(([k, v]) => k !== 'ossRetryDelayScale' && typeof v === 'number' && v >= 0),
  );
  const scale = typeof o.ossRetryDelayScale === 'number' ? o.ossRetryDelayScale : 1;
  return { ...defaultTiming, ...numeric, ossRetryDelayMs: (n) => defaultTiming.ossRetryDelayMs(n) * scale };
}
