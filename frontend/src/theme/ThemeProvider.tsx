import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { storageKeys } from '../app-config';
import { logFailure } from '../lib/frontend-logger';
import { applyTheme, clampThemeIndex, parseThemeIndex, themes, type Theme } from './themes';

interface ThemeContextValue {
  theme: Theme;
  themeIndex: number;
  setThemeIndex(index: number): void;
  setThemeById(id: string): void;
  nextTheme(): void;
  prevTheme(): void;
  themes: readonly Theme[];
  isDark: boolean;
}

export function storedThemeIndex(): number {
  try {
    return parseThemeIndex(localStorage.getItem(storageKeys.themeIndex));
  } catch {
    return parseThemeIndex(null);
  }
}

// Applied by the entry module before the first render, so the first frame
// already has the colours.
export function applyStoredTheme(): void {
  applyTheme(themes[storedThemeIndex()]);
}

const ThemeContext = createContext<ThemeContextValue | undefined>(undefined);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeIndex, setIndexState] = useState<number>(storedThemeIndex);

  const setThemeIndex = useCallback((index: number) => {
    const i = clampThemeIndex(index);
    applyTheme(themes[i]);
    try {
      localStorage.setItem(storageKeys.themeIndex, String(i));
    } catch (e) {
      // applied for this page even when it cannot be stored
      logFailure('storing the theme', e);
    }
    setIndexState(i);
  }, []);

  const value = useMemo<ThemeContextValue>(() => {
    const n = themes.length;
    return {
      theme: themes[themeIndex],
      themeIndex,
      setThemeIndex,
      setThemeById: (id: string) => {
        const i = themes.findIndex((t) => t.id === id);
        if (i >= 0) setThemeIndex(i);
      },
      nextTheme: () => setThemeIndex((themeIndex + 1) % n),
      prevTheme: () => setThemeIndex((themeIndex - 1 + n) % n),
      themes,
      isDark: themes[themeIndex].type === 'dark',
    };
  }, [themeIndex, setThemeIndex]);

  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useThemeContext(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error('useThemeContext must be used within a ThemeProvider');
  return ctx;
}
