import { afterEach, describe, expect, it } from 'vitest';
import { firstPaintScript, themeIndexKey } from '../scripts/first-paint';
import { storageKeys } from '../src/app-config';
import { storedThemeIndex } from '../src/theme/ThemeProvider';
import { applyTheme, themes } from '../src/theme/themes';

describe('the start page paints the stored theme before any script module', () => {
  afterEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute('style');
  });

  it('reads the key the theme provider stores', () => {
    expect(themeIndexKey).toBe(storageKeys.themeIndex);
  });

  it.each([null, '1', ' 3 ', '0', '19', '20', '-1', '1.5', 'x', '', '007'])(
    'stored %j: the background the provider then applies',
    (stored) => {
      if (stored !== null) localStorage.setItem(themeIndexKey, stored);
      new Function(firstPaintScript())();
      const early = document.documentElement.style.getPropertyValue('--background');
      applyTheme(themes[storedThemeIndex()]);
      expect(early).toBe(document.documentElement.style.getPropertyValue('--background'));
      expect(early).not.toBe('');
    },
  );

  it('falls back to the default theme when storage cannot be read', () => {
    const original = Object.getOwnPropertyDescriptor(window, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', { configurable: true, get: () => { throw new Error('denied'); } });
    try {
      new Function(firstPaintScript())();
    } finally {
      Object.defineProperty(window, 'localStorage', original);
    }
    expect(document.documentElement.style.getPropertyValue('--background')).toBe(themes[15].colors.background);
  });
});
