import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storageKeys } from '../src/app-config';
import { initialLanguage } from '../src/i18n/LanguageProvider';
import { detectLanguage } from '../src/i18n/languages';
import { autoScale, readPreference, type ScaleWindow } from '../src/scale/ui-scale';
import { UiScaleProvider, useUiScale } from '../src/scale/UiScaleProvider';
import { applyStoredTheme, ThemeProvider, useThemeContext } from '../src/theme/ThemeProvider';
import { parseThemeIndex, themes } from '../src/theme/themes';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('language choice', () => {
  it.each([
    ['pt-BR', 'pt'],
    ['zh-Hant-HK', 'zh-TW'],
    ['zh-HK', 'zh-TW'],
    ['zh-SG', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['ja-JP', 'jp'],
    ['de-AT', 'de'],
    ['it-IT', 'en'],
    ['', 'en'],
  ])('%s gives %s', (tag, code) => {
    expect(detectLanguage(tag)).toBe(code);
  });

  it('ignores a stored code that is not one of the ten', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('fr-CA');
    localStorage.setItem(storageKeys.language, 'it');
    expect(initialLanguage()).toBe('fr');
    localStorage.setItem(storageKeys.language, 'jp');
    expect(initialLanguage()).toBe('jp');
  });
});

describe('themes', () => {
  it('has the 20 themes with 22 colours each, lavender by default', () => {
    expect(themes).toHaveLength(20);
    expect(themes[15].id).toBe('lavender');
    for (const t of themes) expect(Object.keys(t.colors)).toHaveLength(22);
    expect(themes[10].colors.popover).toBe('220 10% 90%'); // light: 2 points above card
    expect(themes[0].colors.popover).toBe(themes[0].colors.card);
  });

  it.each([[null], ['20'], ['abc'], ['-1'], ['1.5']])('a stored index %s gives the default', (v) => {
    expect(parseThemeIndex(v)).toBe(15);
  });

  it('applies the stored theme to the document before rendering', () => {
    localStorage.setItem(storageKeys.themeIndex, '1');
    applyStoredTheme();
    const style = document.documentElement.style;
    expect(style.getPropertyValue('--background')).toBe('270 30% 8%');
    expect(style.getPropertyValue('--gradient-primary')).toBe('#ff0080');
    expect(style.getPropertyValue('--ring')).toBe('320 100% 60%');
    expect(document.body.classList.contains('theme-dark')).toBe(true);
  });

  it('wraps around, clamps, stores and ignores unknown ids', () => {
    let ctx!: ReturnType<typeof useThemeContext>;
    const Probe = () => {
      ctx = useThemeContext();
      return null;
    };
    localStorage.setItem(storageKeys.themeIndex, '0');
    render(<ThemeProvider><Probe /></ThemeProvider>);
    act(() => ctx.prevTheme());
    expect(ctx.themeIndex).toBe(19);
    act(() => ctx.nextTheme());
    expect(ctx.themeIndex).toBe(0);
    act(() => ctx.setThemeIndex(99));
    expect(ctx.themeIndex).toBe(19);
    act(() => ctx.setThemeById('sky-blue'));
    expect(ctx.themeIndex).toBe(13);
    expect(document.body.classList.contains('theme-light')).toBe(true);
    act(() => ctx.setThemeById('nope'));
    expect(ctx.themeIndex).toBe(13);
    expect(localStorage.getItem(storageKeys.themeIndex)).toBe('13');
  });

  it('refuses use outside its provider', () => {
    const Bad = () => {
      useThemeContext();
      return null;
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Bad />)).toThrow('useThemeContext must be used within a ThemeProvider');
  });
});

describe('UI scale', () => {
  it.each([
    [1920, 1080, 0.9],
    [2560, 1440, 1],
    [1280, 720, 0.6],
    [800, 600, 0.5],
  ])('on a %sx%s screen the automatic scale is %s', (w, h, s) => {
    expect(autoScale(w, h)).toBeCloseTo(s, 5);
  });

  function fakeWindow(width: number, height: number, factor = 1) {
    const calls: string[] = [];
    const win: ScaleWindow = {
      monitorSize: async () => ({ width, height }),
      scaleFactor: async () => factor,
      setSize: async (w, h) => void calls.push(`size ${w}x${h}`),
      setZoom: async (z) => void calls.push(`zoom ${z}`),
    };
    return { win, calls };
  }

  let ctx!: ReturnType<typeof useUiScale>;
  const Probe = () => {
    ctx = useUiScale();
    return null;
  };

  it('applies the automatic scale at start without storing it', async () => {
    const { win, calls } = fakeWindow(3840, 2160, 2);
    await act(async () => {
      render(<UiScaleProvider win={win}><Probe /></UiScaleProvider>);
    });
    expect(ctx.scale).toBeCloseTo(0.9, 5);
    expect(calls).toEqual(['zoom 0.9', 'size 990x648']);
    expect(localStorage.getItem(storageKeys.uiScale)).toBeNull();
  });

  it('clamps and stores a manual scale, and a stored manual scale wins at start', async () => {
    const { win, calls } = fakeWindow(1920, 1080);
    await act(async () => {
      render(<UiScaleProvider win={win}><Probe /></UiScaleProvider>);
    });
    await act(async () => ctx.setScale(2));
    expect(JSON.parse(localStorage.getItem(storageKeys.uiScale)!)).toEqual({ scale: 1.25, isAuto: false });
    expect(calls.slice(-2)).toEqual(['zoom 1.25', 'size 1375x900']);
    cleanup();
    const second = fakeWindow(1920, 1080);
    await act(async () => {
      render(<UiScaleProvider win={second.win}><Probe /></UiScaleProvider>);
    });
    expect(ctx).toMatchObject({ scale: 1.25, isAuto: false });
    expect(second.calls).toEqual(['zoom 1.25', 'size 1375x900']);
  });

  it.each([['{"scale":3,"isAuto":false}'], ['{"scale":"1","isAuto":false}'], ['not json'], ['{"scale":1}']])(
    'ignores the stored preference %s',
    (raw) => {
      localStorage.setItem(storageKeys.uiScale, raw);
      expect(readPreference()).toBeUndefined();
    },
  );
});
