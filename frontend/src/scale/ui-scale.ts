import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { storageKeys } from '../app-config';

export const DESIGN_WIDTH = 1100;
export const DESIGN_HEIGHT = 720;
export const MIN_SCALE = 0.5;
export const MAX_SCALE = 1.25;

export interface ScalePreference {
  scale: number;
  isAuto: boolean;
}

export function clampScale(value: number): number {
  if (!Number.isFinite(value)) return 1;
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, value));
}

// w, h: the monitor's size in logical pixels.
export function autoScale(w: number, h: number): number {
  if (!(w > 0 && h > 0)) return 1;
  const share = Math.max(DESIGN_WIDTH / w, DESIGN_HEIGHT / h);
  return clampScale(share > 0.6 ? 0.6 / share : 1);
}

export function windowSizeFor(scale: number): { width: number; height: number } {
  return { width: Math.round(DESIGN_WIDTH * scale), height: Math.round(DESIGN_HEIGHT * scale) };
}

export function readPreference(storage: Storage = localStorage): ScalePreference | undefined {
  try {
    const raw = storage.getItem(storageKeys.uiScale);
    if (!raw) return undefined;
    const v = JSON.parse(raw) as Partial<ScalePreference>;
    if (typeof v.scale !== 'number' || typeof v.isAuto !== 'boolean') return undefined;
    // a value outside the allowed range is ignored, not bent into it
    if (!(v.scale >= MIN_SCALE && v.scale <= MAX_SCALE)) return undefined;
    return { scale: v.scale, isAuto: v.isAuto };
  } catch {
    return undefined;
  }
}

export function writePreference(pref: ScalePreference, storage: Storage = localStorage): void {
  try {
    storage.setItem(storageKeys.uiScale, JSON.stringify(pref));
  } catch (e) {
    // the scale still holds for this page
    logFailure('storing the UI scale', e);
  }
}

// What the UI scale needs of the shell's window; every call may fail.
export interface ScaleWindow {
  monitorSize(): Promise<{ width: number; height: number }>; // physical pixels
  scaleFactor(): Promise<number>;
  setSize(width: number, height: number): Promise<void>; // logical pixels
  setZoom(factor: number): Promise<void>;
}

interface MonitorReply {
  size?: { width: number; height: number };
}

export const shellScaleWindow: ScaleWindow = {
  async monitorSize() {
    try {
      const m = await invoke<MonitorReply | null>('plugin:window|current_monitor', { label: 'main' });
      if (m?.size) return m.size;
    } catch (e) {
      // a page outside the desktop shell: the screen the page reports
      logFailure('plugin:window|current_monitor', e);
    }
    const dpr = window.devicePixelRatio || 1;
    return { width: window.screen.width * dpr, height: window.screen.height * dpr };
  },
  async scaleFactor() {
    try {
      return await invoke<number>('plugin:window|scale_factor', { label: 'main' });
    } catch {
      return window.devicePixelRatio || 1;
    }
  },
  async setSize(width, height) {
    await invoke('plugin:window|set_size', {
      label: 'main',
      value: { Logical: { width, height } },
    });
  },
  async setZoom(factor) {
    await invoke('plugin:webview|set_webview_zoom', { label: 'main', value: factor });
  },
};

export async function computeAutoScale(win: ScaleWindow): Promise<number> {
  const [size, factor] = await Promise.all([win.monitorSize(), win.scaleFactor()]);
  const f = factor > 0 ? factor : 1;
  return autoScale(size.width / f, size.height / f);
}

// Both changes are tried; the first failure, if any, is passed on.
export async function applyScale(win: ScaleWindow, scale: number): Promise<void> {
  const { width, height } = windowSizeFor(scale);
  const results = await Promise.allSettled([win.setZoom(scale), win.setSize(width, height)]);
  const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) throw failed.reason;
}
