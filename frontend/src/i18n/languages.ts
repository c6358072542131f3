export const languages = ['en', 'zh-CN', 'zh-TW', 'jp', 'nl', 'de', 'fr', 'es', 'pt', 'ru'] as const;
export type Language = (typeof languages)[number];

// Names shown in the language list, each in its own language.
export const languageNames: Record<Language, string> = {
  en: 'English',
  'zh-CN': '中文 (简体)',
  'zh-TW': '中文 (繁體)',
  jp: '日本語',
  nl: 'Nederlands',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
  pt: 'Português',
  ru: 'Русский',
};

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (languages as readonly string[]).includes(value);
}

export function detectLanguage(browserLanguage: string | undefined | null): Language {
  const tag = (browserLanguage || 'en').toLowerCase();
  if (tag === 'zh-tw' || tag === 'zh-hk' || tag === 'zh-mo' || tag.includes('hant')) return 'zh-TW';
  if (tag.startsWith('zh')) return 'zh-CN';
  const primary = tag.split(/[-_]/)[0];
  if (primary === 'ja') return 'jp';
  if (isLanguage(primary)) return primary;
  return 'en';
}
