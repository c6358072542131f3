import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { subscriptionEvents } from '../lib/subscription-events';
import { vpn } from './vpn';

const preparedOn = ['android', 'android-tv', 'ios'];

// Hands the core's configuration to the platform VPN service: once while
// the view is "app", again (forced) on every subscription change.
export function usePlatformCoreInit({
  os,
  viewIsApp,
  fetchSubscription,
}: {
  os: string;
  viewIsApp: boolean;
  fetchSubscription(): Promise<void>;
}) {
  const [corePrepared, setPrepared] = useState(false);
  const prepared = useRef(false);
  const running = useRef(false);
  const fetchRef = useRef(fetchSubscription);
  fetchRef.current = fetchSubscription;

  useEffect(() => {
    void vpn('initCore').catch((e) => logFailure('initCore', e));
  }, []);

  const prepare = useCallback(
    async (force: boolean) => {
      if (!preparedOn.includes(os) || running.current) return;
      if (prepared.current && !force) return;
      running.current = true;
      try {
        let content: string;
        try {
          content = await invoke<string>('get_config_content');
        } catch {
          await fetchRef.current();
          content = await invoke<string>('get_config_content');
        }
        if (typeof content !== 'string' || content.length < 100) return;
        if (os === 'ios') {
          prepared.current = true;
          setPrepared(true);
          return;
        }
        await vpn('setConfig', { content });
        // only an answer of success marks the core prepared
        const init = await vpn<{ success?: boolean }>('initCore');
        if (init?.success !== true) return;
        prepared.current = true;
        setPrepared(true);
      } catch (e) {
        // prepared on the next try
        logFailure('preparing the core', e);
      } finally {
        running.current = false;
      }
    },
    [os],
  );

  useEffect(() => {
    if (viewIsApp) void prepare(false);
  }, [viewIsApp, prepare]);

  useEffect(() => subscriptionEvents.subscribe(() => void prepare(true)), [prepare]);

  const resetCore = useCallback(() => {
    prepared.current = false;
    setPrepared(false);
  }, []);

  return { corePrepared, resetCore };
}
