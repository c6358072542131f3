// Build constants, fixed when the front end is built.
export const appConfig = {
  appId: 'Trovadex',
  displayName: 'Qelvolink',
  version: '0.2.2',
  // The support chat identifier; a build setting, empty unless the build sets it.
  supportUrl: (import.meta.env.VITE_SUPPORT_URL as string | undefined) ?? '',
  crispId: undefined as string | undefined,
  useCrisp: false,
  themeIndex: 15,
} as const;

export const storageKeys = {
  language: `${appConfig.appId}-language`,
  themeIndex: `${appConfig.appId}-theme-index`,
  uiScale: 'ui-scale-preference',
  noticeShownPrefix: 'important_notice_shown_',
  plansCache: `${appConfig.appId}-plans-cache`,
} as const;
