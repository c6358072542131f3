import type { Language } from './languages';
import { languages } from './languages';
import { textTable } from './texts';

export type TextKey = keyof typeof textTable;

// A missing key or an empty text shows the key itself, so a message that is
// no key passes through unchanged.
export function translate(language: Language, key: string): string {
  const entry = (textTable as Record<string, readonly string[] | undefined>)[key];
  if (!entry) return key;
  const text = entry[languages.indexOf(language)];
  return text ? text : key;
}

export function format(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in values ? String(values[name]) : whole,
  );
}
