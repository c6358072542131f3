import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../lib/bridge';
import { frontendLogger } from '../lib/frontend-logger';
import { OrderStatus, type Order } from '../lib/shop/types';
import { subscriptionEvents } from '../lib/subscription-events';
import { pageTiming } from '../lib/timing';
import type { User } from '../lib/types';

type SuccessListener = (order: Order) => void;

interface PollingValue {
  startPolling(tradeNo: string, onSuccess?: SuccessListener): void;
  stopPolling(): void;
  // what a paid order changes: the user record (past the back end's cached
  // one, which would still show the account as it was) and the subscription
  refreshAfterPaid(): void;
  isPolling: boolean;
  currentTradeNo: string | null;
}

const PollingContext = createContext<PollingValue | undefined>(undefined);

// One payment poll for the whole page. It lives above the panels, so closing
// the shop does not stop it, and a paid order still refreshes the user and
// the subscription. It stops when the panel answers paid or cancelled, when
// it has run for the limit, or when the page goes away.
export function PaymentPollingProvider({ children, onUserUpdated }: { children: ReactNode; onUserUpdated?(user: User): void }) {
  const [tradeNo, setTradeNo] = useState<string | null>(null);
  const current = useRef<{ tradeNo: string; started: number; timer?: ReturnType<typeof setInterval>; listener?: SuccessListener } | null>(null);
  const userRef = useRef(onUserUpdated);
  userRef.current = onUserUpdated;

  const refreshAfterPaid = useCallback(() => {
    invoke<User>('refresh_user_info').then(
      (u) => userRef.current?.(u),
      (e) => frontendLogger.warn('user record after a payment:', String(e)),
    );
    invoke('fetch_and_save_subscription').then(
      () => subscriptionEvents.emit(),
      (e) => frontendLogger.warn('subscription after a payment:', String(e)),
    );
  }, []);

  const stopPolling = useCallback(() => {
    const c = current.current;
    if (c?.timer) clearInterval(c.timer);
    current.current = null;
    setTradeNo(null);
  }, []);

  const startPolling = useCallback(
    (no: string, onSuccess?: SuccessListener) => {
      if (current.current?.tradeNo === no) {
        if (onSuccess) current.current.listener = onSuccess;
        return;
      }
      stopPolling();
      const timing = pageTiming();
      const poll = { tradeNo: no, started: Date.now(), listener: onSuccess } as NonNullable<typeof current.current>;
      current.current = poll;
      setTradeNo(no);
      let checking = false;
      const check = async () => {
        if (current.current !== poll || checking) return;
        if (Date.now() - poll.started > timing.paymentPollLimitMs) {
          stopPolling();
          return;
        }
        checking = true;
        try {
          const order = await invoke<Order>('get_order_detail', { tradeNo: no });
          if (current.current !== poll) return;
          if (order.status === OrderStatus.Paid || order.status === OrderStatus.Completed) {
            stopPolling();
            poll.listener?.(order);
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
      poll.timer = setInterval(() => void check(), timing.paymentPollMs);
      void check();
    },
    [stopPolling, refreshAfterPaid],
  );

  useEffect(() => stopPolling, [stopPolling]);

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
    if (alive.current) cb.current(order);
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
