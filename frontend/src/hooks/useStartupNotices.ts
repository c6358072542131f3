import { useCallback, useEffect, useState } from 'react';
import { appConfig, storageKeys } from '../app-config';
import { invoke, resumedPageSession } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { pageTiming } from '../lib/timing';
import type { OssConfig } from '../lib/types';
import type { View } from './useAppInit';

export interface Notice {
  id: number | string;
  title: string;
  content: string;
  show?: boolean;
  tags?: string[] | null;
  created_at?: number;
}

export interface UpdateOffer {
  version: string;
  notes?: string;
  download?: string;
}

const NOTICE_QUIET_MS = 12 * 60 * 60 * 1000;

export function noticeRecentlyClosed(id: Notice['id'], now: number, storage: Storage = localStorage): boolean {
  try {
    const raw = storage.getItem(storageKeys.noticeShownPrefix + id);
    if (raw == null) return false;
    const at = Number(raw);
    return Number.isFinite(at) && now - at < NOTICE_QUIET_MS;
  } catch {
    return false;
  }
}

export function useStartupNotices(view: View, config: OssConfig | null, now: () => number = Date.now) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [update, setUpdate] = useState<UpdateOffer | null>(null);
  // The first start of the run has shown them; a page loaded again does not.
  const active = view === 'app' && config !== null && resumedPageSession() === null;

  useEffect(() => {
    if (!active || !config) return;
    let live = true;
    const timer = setTimeout(async () => {
      try {
        const notices = await invoke<Notice[]>('get_notices');
        const important = (Array.isArray(notices) ? notices : []).find((n) =>
          Array.isArray(n.tags) && n.tags.includes('important'),
        );
        if (live && important && !noticeRecentlyClosed(important.id, now())) setNotice(important);
      } catch (e) {
        // no notice then
        logFailure('get_notices', e);
      }
      if (config.version === undefined || config.version === null) return;
      try {
        const reply = await invoke<{ hasUpdate?: boolean; remoteVersion?: string }>('check_app_update', {
          localVersion: appConfig.version,
          versions: config.version,
        });
        if (live && reply?.hasUpdate && reply.remoteVersion) {
          setUpdate({ version: reply.remoteVersion, notes: config.notes, download: config.download });
        }
      } catch (e) {
        // no offer then
        logFailure('check_app_update', e);
      }
    }, pageTiming().noticesDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [active, config, now]);

  const closeNotice = useCallback(() => {
    if (notice) {
      try {
        localStorage.setItem(storageKeys.noticeShownPrefix + notice.id, String(now()));
      } catch (e) {
        // shown again next time
        logFailure('storing the closed notice', e);
      }
    }
    setNotice(null);
  }, [notice, now]);

  const closeUpdate = useCallback(() => setUpdate(null), []);

  // The update offer never covers an important notice.
  return { notice, update: notice ? null : update, closeNotice, closeUpdate };
}
