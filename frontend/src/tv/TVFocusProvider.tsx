import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';

export type TvRegion = 'nav' | 'content';

interface FocusValue {
  region: TvRegion;
  setRegion(region: TvRegion): void;
  modalOpen: boolean;
  setModalOpen(open: boolean): void;
  register(key: string, el: HTMLElement | null, region: TvRegion): void;
  focus(key: string): void;
  focusRegion(region: TvRegion): void;
}

const FocusContext = createContext<FocusValue | undefined>(undefined);

export function TVFocusProvider({ children }: { children: ReactNode }) {
  const [region, setRegionState] = useState<TvRegion>('nav');
  const [modalOpen, setModalOpen] = useState(false);
  const items = useRef(new Map<string, { el: HTMLElement; region: TvRegion }>());

  const register = useCallback((key: string, el: HTMLElement | null, r: TvRegion) => {
    if (el) items.current.set(key, { el, region: r });
    else items.current.delete(key);
  }, []);
  const focus = useCallback((key: string) => items.current.get(key)?.el.focus(), []);
  const focusRegion = useCallback((r: TvRegion) => {
    for (const item of items.current.values()) {
      if (item.region === r) {
        item.el.focus();
        return;
      }
    }
  }, []);
  const setRegion = useCallback((r: TvRegion) => setRegionState(r), []);

  const value = useMemo(
    () => ({ region, setRegion, modalOpen, setModalOpen, register, focus, focusRegion }),
    [region, setRegion, modalOpen, register, focus, focusRegion],
  );
  return <FocusContext.Provider value={value}>{children}</FocusContext.Provider>;
}

export function useTVFocus(): FocusValue {
  const ctx = useContext(FocusContext);
  if (!ctx) throw new Error('useTVFocus must be used within a TVFocusProvider');
  return ctx;
}
