import { useCallback, useEffect, useRef, useState } from 'react';
import {
  invoke,
  invokeWithTimeout,
  readPageSession,
  savePageSession,
  type CommandWithoutArgs,
  type PluginCommandName,
} from '../lib/bridge';
import { saveSubscription } from '../lib/core-freshness';
import { errorMessage, isTokenExpired, parseError } from '../lib/error-parser';
import { frontendLogger, logFailure } from '../lib/frontend-logger';
import { initLog } from '../lib/init-log';
import { subscriptionEvents } from '../lib/subscription-events';
import { listen } from '../lib/bridge';
import { pageTiming, type Timing } from '../lib/timing';
import type { OssConfig, User } from '../lib/types';

export type View = 'loading' | 'app' | 'login' | 'register' | 'reset' | 'init_error';

export interface AppInit {
  view: View;
  user: User | null;
  initError: string | null;
  setView(view: View): void;
  setUser(user: User | null): void;
  handleLoginSuccess(user: User): void;
  handleLogout(): Promise<void>;
  fetchSubscription(tries?: number): Promise<void>;
  retry(): void;
}

export interface AppInitOptions {
  setOssConfig(config: OssConfig): void;
  timing?: Timing;
  onLoginSuccess?(user: User): void;
  onLogout?(): void;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function useAppInit(options: AppInitOptions): AppInit {
  const timing = useRef(options.timing ?? pageTiming()).current;
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const [view, setViewState] = useState<View>('loading');
  const [user, setUser] = useState<User | null>(null);
  const [initError, setInitError] = useState<string | null>(null);
  const [retryCount, setRetryCount] = useState(0);

  const viewRef = useRef<View>('loading');
  const setView = useCallback((v: View) => {
    viewRef.current = v;
    setViewState(v);
    if (v !== 'loading' && v !== 'init_error') savePageSession({ view: v });
  }, []);

  const ranFor = useRef(-1); // the counter value the flow last ran for
  const runId = useRef(0); // answers of an older run are dropped
  const mounted = useRef(true);
  const safetyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const onlineHandlers = useRef(new Set<() => void>());
  const fetching = useRef(false);

  const onceOnline = useCallback((handler: () => void) => {
    const wrapped = () => {
      window.removeEventListener('online', wrapped);
      onlineHandlers.current.delete(wrapped);
      handler();
    };
    onlineHandlers.current.add(wrapped);
    window.addEventListener('online', wrapped);
  }, []);

  const fetchSubscription = useCallback(async (tries = timing.subscriptionTries) => {
    if (fetching.current) return;
    fetching.current = true;
    try {
      for (let i = 1; i <= tries; i++) {
        try {
          const reply = await saveSubscription<User>();
          if (mounted.current) setUser(reply);
          subscriptionEvents.emit();
          return;
        } catch (e) {
          if (i < tries) await sleep(timing.subscriptionGapMs);
          else frontendLogger.warn('fetch_and_save_subscription failed:', errorMessage(e));
        }
      }
    } finally {
      fetching.current = false;
    }
  }, [timing]);

  // resumed: the session's user services already ran on this run's first
  // start (the subscription is downloaded, the caches filled); the refresh
  // is asked for again, which a running refresh ignores.
  const startUserServices = useCallback((resumed = false) => {
    if (!resumed) void fetchSubscription();
    invoke('start_user_refresh').catch((e) => logFailure('start_user_refresh', e));
    if (!resumed) invoke('preload_user_data').catch((e) => logFailure('preload_user_data', e));
  }, [fetchSubscription]);

  const timed = useCallback(<T,>(name: CommandWithoutArgs | PluginCommandName, ms: number) => {
    initLog(`invoke: ${name} (timeout=${ms}ms)`);
    return invokeWithTimeout<T>(name, ms);
  }, []);

  useEffect(() => {
    if (ranFor.current === retryCount) return; // effects may run twice
    ranFor.current = retryCount;
    const id = ++runId.current;
    const live = () => mounted.current && runId.current === id;

    // The signed-in user, handed to accept when it comes. An expired sign-in
    // goes back to the login view; any other failure asks again once the
    // network is back.
    const loadUser = async (
      accept: (u: User) => void,
      { fetched, unreachable }: { fetched?: () => void; unreachable?: () => void } = {},
    ) => {
      try {
        const u = await timed<User>('get_user_info', timing.userInfoMs);
        fetched?.();
        if (live()) accept(u);
      } catch (e) {
        if (!live()) return;
        if (isTokenExpired(parseError(e))) {
          setUser(null);
          setView('login');
        } else {
          unreachable?.();
          onceOnline(() => {
            invoke<User>('get_user_info').then(
              (u) => {
                if (live()) accept(u);
              },
              (e) => logFailure('get_user_info', e),
            );
          });
        }
      }
    };

    const run = async () => {
      initLog('initializeApp 开始');
      clearTimeout(safetyTimer.current);
      safetyTimer.current = setTimeout(() => {
        if (live() && viewRef.current === 'loading') {
          initLog('⚠️ 全局安全超时触发(20s)');
          setInitError('init_timeout');
          setView('init_error');
        }
      }, timing.safetyMs);

      // A page loaded again in this run (the hidden window's page is
      // released and loaded anew when it shows) comes back to the view its
      // predecessor left: the site configuration it obtained, the sign-in
      // from the back end, and none of the network work of a first start.
      const resumed = await readPageSession();
      if (!live()) return;
      const kept = resumed?.config;
      if (kept && typeof kept === 'object') {
        initLog('resume');
        clearTimeout(safetyTimer.current);
        optionsRef.current.setOssConfig(kept as OssConfig);
        let signedIn = false;
        try {
          signedIn = (await timed<boolean>('has_credentials', timing.credentialsMs)) === true;
        } catch (e) {
          // as without credentials
          logFailure('has_credentials', e);
        }
        if (!live()) return;
        if (!signedIn) {
          const left = resumed?.view;
          setView(left === 'register' || left === 'reset' ? left : 'login');
          return;
        }
        setView('app');
        const acceptResumed = (u: User) => {
          setUser(u);
          startUserServices(true);
        };
        await loadUser(acceptResumed);
        return;
      }

      let hasCredentials = false;
      try {
        hasCredentials = (await timed<boolean>('has_credentials', timing.credentialsMs)) === true;
        initLog(`has_credentials: ${hasCredentials}`);
      } catch (e) {
        initLog(`has_credentials 失败: ${errorMessage(e)}`);
      }
      if (!live()) return;
      if (hasCredentials) {
        initLog('已有凭证，先进入 app');
        clearTimeout(safetyTimer.current);
        setView('app');
      }

      initLog('等待网络权限...');
      try {
        await timed('plugin:vpn|waitForNetworkPermission', timing.permissionMs);
        initLog('网络权限就绪 ✓');
      } catch (e) {
        initLog(`等待网络权限跳过/超时: ${errorMessage(e)}`);
      }

      let config: OssConfig | undefined;
      let lastError: unknown;
      for (let n = 1; n <= timing.ossTries; n++) {
        if (!live()) return;
        initLog(`init_oss_config (${n}/${timing.ossTries})...`);
        try {
          config = await timed<OssConfig>('init_oss_config', timing.ossTryMs);
          initLog('OSS 配置完成 ✓');
          break;
        } catch (e) {
          lastError = e;
          initLog(`OSS 第 ${n} 次失败: ${errorMessage(e)}`);
          if (n < timing.ossTries) {
            const wait = timing.ossRetryDelayMs(n);
            initLog(`${wait / 1000}s 后重试...`);
            await sleep(wait);
          }
        }
      }
      if (!live()) return;

      if (!config) {
        setInitError(parseError(lastError).message || 'Unknown error');
        clearTimeout(safetyTimer.current);
        if (hasCredentials) {
          setView('app');
          onceOnline(() => {
            setInitError(null);
            ranFor.current = -1;
            setRetryCount((c) => c + 1);
          });
        } else {
          setView('init_error');
        }
        return;
      }

      optionsRef.current.setOssConfig(config);
      savePageSession({ config });
      clearTimeout(safetyTimer.current);

      if (!hasCredentials) {
        setView('login');
        return;
      }

      const acceptUser = (u: User) => {
        setUser(u);
        setView('app');
        startUserServices();
      };
      initLog('拉取用户信息...');
      await loadUser(acceptUser, {
        fetched: () => initLog('用户信息完成 ✓'),
        unreachable: () => setView('app'),
      });
    };
    void run();
  }, [retryCount, timing, timed, setView, onceOnline, startUserServices]);

  // Leaving the page cancels the timer and the pending handlers. The check
  // is deferred because the framework may unmount and remount at once.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      setTimeout(() => {
        if (mounted.current) return;
        clearTimeout(safetyTimer.current);
        for (const h of onlineHandlers.current) window.removeEventListener('online', h);
        onlineHandlers.current.clear();
      }, 0);
    };
  }, []);

  useEffect(() => {
    const offUser = listen('user_info_updated', (payload) => {
      if (payload && typeof payload === 'object') setUser(payload as User);
      subscriptionEvents.emit();
    });
    const offExpired = listen('session_expired', () => {
      setUser(null);
      setView('login');
    });
    return () => {
      offUser();
      offExpired();
    };
  }, [setView]);

  const handleLoginSuccess = useCallback(
    (u: User) => {
      setUser(u);
      setView('app');
      startUserServices();
      optionsRef.current.onLoginSuccess?.(u);
    },
    [setView, startUserServices],
  );

  const handleLogout = useCallback(async () => {
    try {
      await invoke('logout');
    } catch (e) {
      // signed out locally either way
      logFailure('logout', e);
    }
    setUser(null);
    setView('login');
    optionsRef.current.onLogout?.();
  }, [setView]);

  const retry = useCallback(() => {
    setInitError(null);
    setView('loading');
    ranFor.current = -1;
    setRetryCount((c) => c + 1);
  }, [setView]);

  return { view, user, initError, setView, setUser, handleLoginSuccess, handleLogout, fetchSubscription, retry };
}
