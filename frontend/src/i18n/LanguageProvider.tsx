import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { storageKeys } from '../app-config';
import { logFailure } from '../lib/frontend-logger';
import { detectLanguage, isLanguage, type Language } from './languages';
import { translate } from './translate';

interface LanguageContextValue {
  language: Language;
  setLanguage(code: Language): void;
  t(key: string): string;
}

function readStored(): Language | undefined {
  try {
    const v = localStorage.getItem(storageKeys.language);
    return isLanguage(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

export function initialLanguage(): Language {
  return readStored() ?? detectLanguage(typeof navigator === 'undefined' ? 'en' : navigator.language);
}

const LanguageContext = createContext<LanguageContextValue | undefined>(undefined);

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(initialLanguage);

  const setLanguage = useCallback((code: Language) => {
    if (!isLanguage(code)) return;
    try {
      localStorage.setItem(storageKeys.language, code);
    } catch (e) {
      // the choice still holds for this page
      logFailure('storing the language', e);
    }
    setLanguageState(code);
  }, []);

  useEffect(() => {
    const onChange = () => {
      if (!readStored()) setLanguageState(detectLanguage(navigator.language));
    };
    window.addEventListener('languagechange', onChange);
    return () => window.removeEventListener('languagechange', onChange);
  }, []);

  useEffect(() => {
    document.documentElement.lang = language === 'jp' ? 'ja' : language;
  }, [language]);

  const t = useCallback((key: string) => translate(language, key), [language]);
  const value = useMemo(() => ({ language, setLanguage, t }), [language, setLanguage, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const ctx = useContext(LanguageContext);
  if (!ctx) throw new Error('useLanguage must be used within a LanguageProvider');
  return ctx;
}
