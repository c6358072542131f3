import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import {
  applyScale,
  clampScale,
  computeAutoScale,
  readPreference,
  shellScaleWindow,
  writePreference,
  type ScaleWindow,
} from './ui-scale';
import { logFailure } from '../lib/frontend-logger';

interface UiScaleValue {
  scale: number;
  isAuto: boolean;
  // each fails when the window could not take the scale (the choice is
  // stored all the same)
  setScale(value: number): Promise<void>;
  setAutoScale(): Promise<void>;
  resetScale(): Promise<void>;
}

const UiScaleContext = createContext<UiScaleValue | undefined>(undefined);

export function UiScaleProvider({
  children,
  win = shellScaleWindow,
}: {
  children: ReactNode;
  win?: ScaleWindow;
}) {
  const [state, setState] = useState(() => readPreference() ?? { scale: 1, isAuto: true });

  useEffect(() => {
    let live = true;
    const stored = readPreference();
    if (stored && !stored.isAuto) {
      applyScale(win, stored.scale).catch((e) => logFailure('applying the stored UI scale', e));
      return;
    }
    // automatic: computed and applied, not stored
    computeAutoScale(win)
      .then((scale) => {
        if (!live) return;
        setState({ scale, isAuto: true });
        return applyScale(win, scale);
      })
      .catch((e) => logFailure('applying the automatic UI scale', e));
    return () => {
      live = false;
    };
  }, [win]);

  const setScale = useCallback(
    (value: number) => {
      const scale = clampScale(value);
      const pref = { scale, isAuto: false };
      writePreference(pref);
      setState(pref);
      return applyScale(win, scale);
    },
    [win],
  );

  const setAutoScale = useCallback(
    () =>
      computeAutoScale(win).then((scale) => {
        const pref = { scale, isAuto: true };
        writePreference(pref);
        setState(pref);
        return applyScale(win, scale);
      }),
    [win],
  );

  const resetScale = useCallback(() => setScale(1), [setScale]);

  const value = useMemo(
    () => ({ scale: state.scale, isAuto: state.isAuto, setScale, setAutoScale, resetScale }),
    [state, setScale, setAutoScale, resetScale],
  );
  return <UiScaleContext.Provider value={value}>{children}</UiScaleContext.Provider>;
}

export function useUiScale(): UiScaleValue {
  const ctx = useContext(UiScaleContext);
  if (!ctx) throw new Error('useUiScale must be used within a UiScaleProvider');
  return ctx;
}

// The scale where a provider exists (the desktop), else none.
export function useOptionalUiScale(): UiScaleValue | undefined {
  return useContext(UiScaleContext);
}
