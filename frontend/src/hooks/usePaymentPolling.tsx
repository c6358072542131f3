import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { format } from '../i18n/translate';
import { invoke, markResumedPartTaken, readPageSession, resumedPart, savePageSession } from '../lib/bridge';
import { saveSubscription } from '../lib/core-freshness';
import { frontendLogger } from '../lib/frontend-logger';
import { OrderStatus, type Order } from '../lib/shop/types';
import { subscriptionEvents } from '../lib/subscription-events';
import { pageTiming } from '../lib/timing';
import type { User } from '../lib/types';
import { useToast } from '../providers/ToastProvider';

// A panel's listener answers whether it showed the success itself.
type SuccessListener = (order: Order) => boolean | void;

interface PollingValue {
  startPolling(tradeNo: string, onSuccess?: SuccessListener): void;
  stopPolling(): void;
  // what a paid order changes: the user record (past the back end's cached
  // one, which would still show the account as it was) and the subscription
  refreshAfterPaid(): void;
  isPolling: boolean;
  currentTradeNo: string | null;
}

// The order being polled, as the page's record keeps it for a page loaded
// again in this run.
interface KeptPoll {
  tradeNo: string;
  started: number;
}

function keptPoll(value: unknown): KeptPoll | null {
  const v = value as Partial<KeptPoll> | null | undefined;
  return v && typeof v.tradeNo === 'string' && v.tradeNo !== '' && typeof v.started === 'number' && Number.isFinite(v.started)
    ? { tradeNo: v.tradeNo, started: v.started }
    : null;
}

const PollingContext = createContext<PollingValue | undefined>(undefined);

// One payment poll for the whole page. It lives above the panels, so closing
// the shop does not stop it, and a paid order still refreshes the user and
// the subscription. It stops when the panel answers paid or cancelled, when
// it has run for the limit, or when the page goes away. The order it polls
// is kept in the page's record, so a page loaded again in this run (the
// hidden window's page released and loaded anew) polls it again once it is
// signed in: a payment made meanwhile still reaches the user. signedIn is
// null while the page does not know yet.
export function PaymentPollingProvider({
  children,
  onUserUpdated,
  signedIn = true,
}: {
  children: ReactNode;
  onUserUpdated?(user: User): void;
  signedIn?: boolean | null;
}) {
  const { toast } = useToast();
  const { t } = useLanguage();
  const [tradeNo, setTradeNo] = useState<string | null>(null);
  const current = useRef<{ tradeNo: string; started: number; timer?: ReturnType<typeof setInterval>; listener?: SuccessListener } | null>(null);
  const userRef = useRef(onUserUpdated);
  userRef.current = onUserUpdated;
  // a success no panel showed (the panel is closed, or the poll was taken
  // over from the page before this one)
  const announceRef = useRef<(order: Order) => void>(() => {});
  announceRef.current = (order: Order) => {
    toast({ type: 'success', title: 'payment_success', description: format(t('order_paid_msg'), { tradeNo: order.trade_no }) });
  };

  const refreshAfterPaid = useCallback(() => {
    invoke<User>('refresh_user_info').then(
      (u) => userRef.current?.(u),
      (e) => frontendLogger.warn('user record after a payment:', String(e)),
    );
    saveSubscription().then(
      () => subscriptionEvents.emit(),
      (e) => frontendLogger.warn('subscription after a payment:', String(e)),
    );
  }, []);

  // The timer only; the record keeps the order (the page going away).
  const halt = useCallback(() => {
    const c = current.current;
    if (c?.timer) clearInterval(c.timer);
    current.current = null;
    setTradeNo(null);
  }, []);

  const stopPolling = useCallback(() => {
    const polled = current.current !== null;
    halt();
    if (polled) savePageSession({ payment: null });
  }, [halt]);

  const poll = useCallback(
    (no: string, onSuccess: SuccessListener | undefined, started: number) => {
      if (current.current?.tradeNo === no) {
        if (onSuccess) current.current.listener = onSuccess;
        return;
      }
      halt();
      const timing = pageTiming();
      const entry = { tradeNo: no, started, listener: onSuccess } as NonNullable<typeof current.current>;
      current.current = entry;
      setTradeNo(no);
      savePageSession({ payment: { tradeNo: no, started } satisfies KeptPoll });
      let checking = false;
      const check = async () => {
        if (current.current !== entry || checking) return;
        if (Date.now() - entry.started > timing.paymentPollLimitMs) {
          stopPolling();
          return;
        }
        checking = true;
        try {
          const order = await invoke<Order>('get_order_detail', { tradeNo: no });
          if (current.current !== entry) return;
          if (order.status === OrderStatus.Paid || order.status === OrderStatus.Completed) {
            stopPolling();
            if (entry.listener?.(order) !== true) announceRef.current(order);
            refreshAfterPaid();
          } else if (order.status === OrderStatus.Cancelled) {
            stopPolling();
          }
        } catch (e) {
          // a failed request keeps polling
          frontendLogger.warn('payment poll failed:', String(e));
        } finally {
          checking = false;
        }
      };
      entry.timer = setInterval(() => void check(), timing.paymentPollMs);
      void check();
    },
    [halt, stopPolling, refreshAfterPaid],
  );

  const startPolling = useCallback((no: string, onSuccess?: SuccessListener) => poll(no, onSuccess, Date.now()), [poll]);

  // The order the page before this one polled, taken over once the page
  // knows it is signed in; dropped when it is not (another account may sign
  // in next) or when its time is up.
  useEffect(() => {
    if (signedIn === null) return;
    let cancelled = false;
    void readPageSession().then(() => {
      if (cancelled || resumedPart('payment') === undefined) return;
      const kept = keptPoll(resumedPart('payment'));
      markResumedPartTaken('payment');
      if (current.current) return;
      if (signedIn && kept && Date.now() - kept.started <= pageTiming().paymentPollLimitMs) poll(kept.tradeNo, undefined, kept.started);
      else savePageSession({ payment: null });
    });
    return () => {
      cancelled = true;
    };
  }, [signedIn, poll]);

  useEffect(() => halt, [halt]);

  const value = useMemo(
    () => ({ startPolling, stopPolling, refreshAfterPaid, isPolling: tradeNo !== null, currentTradeNo: tradeNo }),
    [startPolling, stopPolling, refreshAfterPaid, tradeNo],
  );
  return <PollingContext.Provider value={value}>{children}</PollingContext.Provider>;
}

// The panel's view of the page's poll: its success callback is called for
// the polls it starts while it is shown.
export function usePaymentPolling(onPaymentSuccess: SuccessListener) {
  const ctx = useContext(PollingContext);
  if (!ctx) throw new Error('usePaymentPolling must be used within a PaymentPollingProvider');
  const cb = useRef(onPaymentSuccess);
  cb.current = onPaymentSuccess;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const listener = useCallback((order: Order) => {
    if (!alive.current) return false;
    cb.current(order);
    return true;
  }, []);
  const { startPolling: start } = ctx;
  const startPolling = useCallback((tradeNo: string) => start(tradeNo, listener), [start, listener]);
  return {
    startPolling,
    stopPolling: ctx.stopPolling,
    refreshAfterPaid: ctx.refreshAfterPaid,
    isPolling: ctx.isPolling,
    currentTradeNo: ctx.currentTradeNo,
  };
}
