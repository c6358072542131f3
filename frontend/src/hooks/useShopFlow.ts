import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { storageKeys } from '../app-config';
import { describeError } from '../lib/api-error';
import { invoke, listen } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { amountWithFee } from '../lib/shop/fees';
import { openPaymentPage, openPhoneQr, type PaymentOpener } from '../lib/shop/open-payment';
import { discounted, fitPeriod, hasType, isShown, orderedTypes, periodsOf, price, type PlanType } from '../lib/shop/plans';
import {
  OrderStatus,
  type CheckoutAnswer,
  type CouponAnswer,
  type GiftCardAnswer,
  type Order,
  type PaymentMethod,
  type Plan,
  type PriceKey,
} from '../lib/shop/types';
import { yuan } from '../lib/formatters';
import { useLanguage } from '../i18n/LanguageProvider';
import { useToast } from '../providers/ToastProvider';
import { usePaymentPolling } from './usePaymentPolling';

const PLAN_CACHE_MS = 5 * 60 * 1000;

function readPlanCache(): Plan[] | null {
  try {
    const raw = sessionStorage.getItem(storageKeys.plansCache);
    if (!raw) return null;
    const entry = JSON.parse(raw) as { data?: unknown; timestamp?: unknown };
    if (!Array.isArray(entry.data) || typeof entry.timestamp !== 'number') return null;
    if (Date.now() - entry.timestamp >= PLAN_CACHE_MS) return null;
    return entry.data as Plan[];
  } catch {
    return null;
  }
}

function writePlanCache(plans: Plan[]): void {
  try {
    sessionStorage.setItem(storageKeys.plansCache, JSON.stringify({ data: plans, timestamp: Date.now() }));
  } catch (e) {
    // storage full or refused: the next load asks the panel
    logFailure('keeping the plans for this session', e);
  }
}

const shownPlans = (data: unknown): Plan[] => (Array.isArray(data) ? (data as Plan[]).filter(isShown) : []);

export function useShopPlans(useCache: boolean) {
  const { toast } = useToast();
  const [plans, setPlans] = useState<Plan[]>([]);
  const [loading, setLoading] = useState(false);
  const [chosenType, setChosenType] = useState<PlanType | null>(null);
  const [selectedPlan, setSelectedPlan] = useState<Plan | null>(null);
  const [selectedPeriod, setSelectedPeriod] = useState<PriceKey>('month_price');

  const loadPlans = useCallback(
    async (force = false) => {
      if (useCache && !force) {
        const cached = readPlanCache();
        if (cached) {
          setPlans(cached);
          return;
        }
      }
      setLoading(true);
      try {
        if (force) await invoke('invalidate_cache', { key: 'plans' }).catch((e) => logFailure('invalidate_cache plans', e));
        const list = shownPlans(await invoke<Plan[]>('fetch_plans'));
        setPlans(list);
        if (useCache) writePlanCache(list);
      } catch (e) {
        const v = describeError(e);
        toast({ type: 'error', title: v.title, description: v.description });
      } finally {
        setLoading(false);
      }
    },
    [useCache, toast],
  );

  useEffect(
    () =>
      listen('cache_updated', (payload) => {
        const p = payload as { key?: string; data?: unknown } | null;
        if (p?.key === 'plans') setPlans(shownPlans(p.data));
      }),
    [],
  );

  const types = useMemo(() => orderedTypes(plans), [plans]);
  const selectedType: PlanType = chosenType ?? types[0] ?? 'periodic';
  const visiblePlans = useMemo(() => plans.filter((p) => hasType(p, selectedType)), [plans, selectedType]);

  // keep the period one that a shown plan offers
  useEffect(() => {
    if (selectedPlan) return;
    const fitted = fitPeriod(plans, selectedType, selectedPeriod);
    if (fitted !== selectedPeriod) setSelectedPeriod(fitted);
  }, [plans, selectedType, selectedPeriod, selectedPlan]);

  const chooseType = useCallback((type: PlanType) => {
    setChosenType(type);
    setSelectedPlan(null);
    setSelectedPeriod(type === 'onetime' ? 'onetime_price' : 'month_price');
  }, []);

  const choosePlan = useCallback(
    (plan: Plan | null) => {
      setSelectedPlan(plan);
      if (!plan) return;
      const periods = periodsOf(plan, selectedType);
      if (!periods.includes(selectedPeriod) && periods[0]) setSelectedPeriod(periods[0]);
    },
    [selectedType, selectedPeriod],
  );

  return {
    plans,
    loading,
    types,
    selectedType,
    visiblePlans,
    selectedPlan,
    selectedPeriod,
    loadPlans,
    chooseType,
    choosePlan,
    setSelectedPeriod,
  };
}

export function useCoupon(planId: number | undefined, period: string) {
  const { toast } = useToast();
  const { t } = useLanguage();
  const [code, setCode] = useState('');
  const [coupon, setCoupon] = useState<CouponAnswer | null>(null);
  const [checking, setChecking] = useState(false);

  const resetCoupon = useCallback(() => {
    setCode('');
    setCoupon(null);
  }, []);

  // a coupon holds for the plan and period it was checked for
  useEffect(() => {
    setCoupon(null);
  }, [planId, period]);

  const handleCheckCoupon = useCallback(async () => {
    const trimmed = code.trim();
    if (!trimmed || planId === undefined) return;
    setChecking(true);
    try {
      const answer = await invoke<CouponAnswer>('check_coupon', { planId, code: trimmed });
      if (answer.valid) {
        setCoupon(answer);
        const value = Number(answer.value ?? 0);
        const reduction =
          answer.type === 1 ? `${t('coupon_fixed_discount')} ${yuan(value)}` : `${t('coupon_discount')} ${value}%`;
        toast({ type: 'success', title: 'coupon_valid', description: `${answer.name ?? ''} - ${reduction}` });
      } else {
        setCoupon(null);
        toast({ type: 'error', title: 'coupon_invalid', description: answer.error ?? '' });
      }
    } catch (e) {
      setCoupon(null);
      toast({ type: 'error', title: 'verify_failed', description: describeError(e).description });
    } finally {
      setChecking(false);
    }
  }, [code, planId, toast, t]);

  return { code, setCode, coupon, checking, handleCheckCoupon, resetCoupon };
}

export function useGiftCard(onRedeemed?: () => void) {
  const { toast } = useToast();
  const { t } = useLanguage();
  const [code, setCodeState] = useState('');
  const [open, setOpen] = useState(false);
  const [redeeming, setRedeeming] = useState(false);
  const setCode = useCallback((c: string) => setCodeState(c.toUpperCase()), []);

  const handleRedeemGiftCard = useCallback(async () => {
    const trimmed = code.trim();
    if (!trimmed || redeeming) return;
    setRedeeming(true);
    try {
      const answer = await invoke<GiftCardAnswer>('redeem_gift_card', { code: trimmed });
      if (answer.success) {
        const value = Number(answer.value ?? 0);
        const description =
          answer.type === 1
            ? `${t('balance_recharged')} ${yuan(value)}`
            : answer.type === 2
              ? `${t('days_extended')} ${value} ${t('days_left')}`
              : answer.type === 3
                ? `${t('traffic_added')} ${value} GB`
                : undefined;
        toast({ type: 'success', title: 'redeem_success', description });
        setCodeState('');
        setOpen(false);
        onRedeemed?.();
      } else {
        toast({ type: 'error', title: 'redeem_failed', description: answer.error ?? '' });
      }
    } catch (e) {
      toast({ type: 'error', title: 'redeem_failed', description: describeError(e).description });
    } finally {
      setRedeeming(false);
    }
  }, [code, redeeming, toast, t, onRedeemed]);

  return { code, setCode, open, setOpen, redeeming, handleRedeemGiftCard };
}

export type PaymentStep = 'select' | 'detail' | 'payment' | 'checkout' | 'success';
// How a finished order was paid: from the balance (or wholly by a coupon),
// with nothing left to pay, or through a payment method.
export type PaidBy = 'balance' | 'method';

export function useShopFlow({ useCache, opener, onPaid }: { useCache: boolean; opener: PaymentOpener; onPaid?(order: Order): void }) {
  const { toast } = useToast();
  const { t } = useLanguage();
  const shop = useShopPlans(useCache);
  const coupon = useCoupon(shop.selectedPlan?.id, shop.selectedPeriod);
  const [step, setStep] = useState<PaymentStep>('select');
  const [creating, setCreating] = useState(false);
  const [order, setOrder] = useState<Order | null>(null);
  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [method, setMethod] = useState<number | null>(null);
  const [checkout, setCheckout] = useState<CheckoutAnswer | null>(null);
  const [checkingOut, setCheckingOut] = useState(false);
  const [pendingOrders, setPendingOrders] = useState<Order[]>([]);
  const [paidBy, setPaidBy] = useState<PaidBy>('balance');
  const onPaidRef = useRef(onPaid);
  onPaidRef.current = onPaid;

  // Always past the back end's cached list: an order paid or made since it
  // was cached would be listed as it was.
  const loadPendingOrders = useCallback(async () => {
    try {
      await invoke('invalidate_cache', { key: 'orders' }).catch((e) => logFailure('invalidate_cache orders', e));
      const list = await invoke<Order[]>('fetch_orders');
      setPendingOrders(Array.isArray(list) ? list.filter((o) => o.status === OrderStatus.Pending) : []);
    } catch (e) {
      // the hint is only a hint
      logFailure('fetch_orders', e);
    }
  }, []);

  const polling = usePaymentPolling((paid) => {
    toast({ type: 'success', title: 'payment_success', description: `${t('order_no')} ${paid.trade_no} ${t('order_paid')}` });
    setOrder(paid);
    setPaidBy('method');
    setStep('success');
    void loadPendingOrders();
    onPaidRef.current?.(paid);
  });

  const { stopPolling, refreshAfterPaid } = polling;
  const { choosePlan, loadPlans } = shop;
  const { resetCoupon } = coupon;
  const clearFlow = useCallback(() => {
    setStep('select');
    choosePlan(null);
    setOrder(null);
    setMethods([]);
    setMethod(null);
    setCheckout(null);
    resetCoupon();
  }, [choosePlan, resetCoupon]);
  const resetPaymentFlow = useCallback(() => {
    stopPolling();
    clearFlow();
  }, [stopPolling, clearFlow]);

  // "I have paid": back to the plans while the poll goes on watching the
  // order, which stays listed as waiting until the panel reports it paid or
  // cancelled.
  const handlePaymentCompleted = useCallback(() => {
    clearFlow();
    void loadPlans(false);
    void loadPendingOrders();
  }, [clearFlow, loadPlans, loadPendingOrders]);

  // "cancel_order" at the checkout: the order is cancelled on the panel, as
  // the orders panel cancels one, and the plans come back. A refusal (the
  // order was paid meanwhile) keeps the checkout and its poll.
  const [cancellingOrder, setCancellingOrder] = useState(false);
  const handleCancelOrder = useCallback(async () => {
    if (!order) {
      resetPaymentFlow();
      return;
    }
    setCancellingOrder(true);
    try {
      await invoke('cancel_order', { tradeNo: order.trade_no });
      await invoke('invalidate_cache', { key: 'orders' }).catch((e) => logFailure('invalidate_cache orders', e));
      toast({ type: 'success', title: 'order_cancelled' });
      resetPaymentFlow();
      void loadPendingOrders();
    } catch (e) {
      toast({ type: 'error', title: 'cancel_failed', description: describeError(e).description });
    } finally {
      setCancellingOrder(false);
    }
  }, [order, resetPaymentFlow, loadPendingOrders, toast]);

  const handleSelectPlan = useCallback(
    (plan: Plan) => {
      choosePlan(plan);
      setStep('detail');
    },
    [choosePlan],
  );

  const handleCreateOrder = useCallback(async () => {
    const plan = shop.selectedPlan;
    if (!plan) return;
    if (!periodsOf(plan, shop.selectedType).includes(shop.selectedPeriod)) {
      toast({ type: 'error', title: 'create_order_failed', description: 'period_unavailable' });
      return;
    }
    setCreating(true);
    try {
      // at most one pending order once a purchase starts
      const orders = await invoke<Order[]>('fetch_orders');
      const pending = (Array.isArray(orders) ? orders : []).filter((o) => o.status === OrderStatus.Pending);
      await Promise.all(pending.map((o) => invoke('cancel_order', { tradeNo: o.trade_no }).catch((e) => logFailure('cancel_order of a pending order', e))));
      await invoke('invalidate_cache', { key: 'orders' }).catch((e) => logFailure('invalidate_cache orders', e));
      const tradeNo = await invoke<string>('save_order', {
        planId: plan.id,
        period: shop.selectedPeriod,
        couponCode: coupon.coupon?.valid ? coupon.code.trim() : null,
      });
      const detail = await invoke<Order>('get_order_detail', { tradeNo });
      setOrder(detail);
      if (Number(detail.total_amount ?? 0) === 0) {
        const list = await invoke<PaymentMethod[]>('get_payment_methods');
        if (Array.isArray(list) && list.length > 0) {
          await invoke('checkout_order', { tradeNo, method: list[0].id });
        }
        setPaidBy('balance');
        setStep('success');
        void loadPendingOrders();
        refreshAfterPaid();
        onPaidRef.current?.(detail);
      } else {
        const list = await invoke<PaymentMethod[]>('get_payment_methods');
        const usable = Array.isArray(list) ? list : [];
        setMethods(usable);
        setMethod(usable[0]?.id ?? null);
        setStep('payment');
      }
    } catch (e) {
      toast({ type: 'error', title: 'create_order_failed', description: describeError(e).description });
      resetPaymentFlow();
    } finally {
      setCreating(false);
    }
  }, [shop.selectedPlan, shop.selectedType, shop.selectedPeriod, coupon.coupon, coupon.code, toast, loadPendingOrders, resetPaymentFlow, refreshAfterPaid]);

  const handleCheckout = useCallback(async () => {
    if (!order || method === null) return;
    setCheckingOut(true);
    try {
      const answer = await invoke<CheckoutAnswer>('checkout_order', { tradeNo: order.trade_no, method });
      setCheckout(answer);
      const notOpened = (e: unknown) => {
        toast({ type: 'error', title: 'open_payment_failed', description: describeError(e).description });
      };
      if (answer?.payment_type === 'redirect' && answer.data) {
        void openPaymentPage(answer.data, opener).catch(notOpened);
        polling.startPolling(order.trade_no);
        setStep('checkout');
      } else if (answer?.payment_type === 'qrcode' && answer.data) {
        // a phone hands a payment address to the system; the desktop shows the code
        if (opener === 'phone') void openPhoneQr(answer.data).catch(notOpened);
        polling.startPolling(order.trade_no);
        setStep('checkout');
      } else {
        // paid at once: nothing was left for a payment method to take
        setPaidBy('balance');
        setStep('success');
        void loadPendingOrders();
        refreshAfterPaid();
      }
    } catch (e) {
      toast({ type: 'error', title: 'checkout_failed', description: describeError(e).description });
    } finally {
      setCheckingOut(false);
    }
  }, [order, method, opener, polling, toast, loadPendingOrders, refreshAfterPaid]);

  // the chosen method's record, and the order's total with its fee
  const chosenMethod = useMemo(() => methods.find((m) => m.id === method) ?? null, [methods, method]);
  const amountToPay = order ? amountWithFee(Number(order.total_amount ?? 0), chosenMethod) : null;

  const amountDue = useMemo(() => {
    if (!shop.selectedPlan) return null;
    const full = price(shop.selectedPlan, shop.selectedPeriod);
    return full === null ? null : discounted(full, coupon.coupon);
  }, [shop.selectedPlan, shop.selectedPeriod, coupon.coupon]);

  return {
    ...shop,
    coupon,
    step,
    setStep,
    creating,
    order,
    methods,
    method,
    setMethod,
    checkout,
    checkingOut,
    pendingOrders,
    paidBy,
    chosenMethod,
    amountToPay,
    amountDue,
    polling,
    loadPendingOrders,
    handleSelectPlan,
    handleCreateOrder,
    handleCheckout,
    handleCancelOrder,
    cancellingOrder,
    handlePaymentCompleted,
    resetPaymentFlow,
  };
}
