import * as Dialog from '@radix-ui/react-dialog';
import { Copy, ExternalLink, RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { SkeletonRows } from '../components/Skeleton';
import { usePaymentPolling } from '../hooks/usePaymentPolling';
import { useLanguage } from '../i18n/LanguageProvider';
import { format } from '../i18n/translate';
import { describeError } from '../lib/api-error';
import { invoke } from '../lib/bridge';
import { copyText } from '../lib/clipboard';
import { formatPlanTraffic, localDateTime, yuan } from '../lib/formatters';
import { logFailure } from '../lib/frontend-logger';
import { amountWithFee } from '../lib/shop/fees';
import { openInSystemBrowser, openPaymentPage, type PaymentOpener } from '../lib/shop/open-payment';
import { OrderStatus, periodTextKey, type CheckoutAnswer, type Order, type PaymentMethod } from '../lib/shop/types';
import { useToast } from '../providers/ToastProvider';
import { PaymentMethodList } from './PaymentMethodList';
import { PaymentQr } from './PaymentQr';

const badges: Record<number, [string, string]> = {
  [OrderStatus.Pending]: ['badge-yellow', 'status_pending'],
  [OrderStatus.Paid]: ['badge-green', 'status_paid'],
  [OrderStatus.Cancelled]: ['badge-red', 'status_cancelled'],
  [OrderStatus.Completed]: ['badge-primary', 'status_completed'],
  [OrderStatus.Redeemed]: ['badge-blue', 'status_redeemed'],
};

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function orderPlanName(order: Order, t: (k: string) => string): string {
  if (order.plan?.name) return order.plan.name;
  return order.period === 'deposit' ? t('period_deposit') : t('unknown_plan');
}

// The price of the order's period from its plan, else what was charged.
export function orderPrice(order: Order): number {
  const fromPlan = order.period ? (order.plan as Record<string, unknown> | null | undefined)?.[order.period] : undefined;
  if (typeof fromPlan === 'number' && Number.isFinite(fromPlan)) return fromPlan;
  return num(order.total_amount) + num(order.balance_amount) + num(order.discount_amount);
}

interface PayView {
  order: Order;
  methods: PaymentMethod[];
  method: number | null;
  answer: CheckoutAnswer | null;
  submitted: boolean;
  busy: boolean;
}

export function OrdersPanel({ opener = 'desktop' }: { opener?: PaymentOpener }) {
  const { t } = useLanguage();
  const { toast } = useToast();
  const [orders, setOrders] = useState<Order[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [pay, setPay] = useState<PayView | null>(null);
  const [cancelling, setCancelling] = useState<Order | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invoke<Order[]>('fetch_orders');
      setOrders(Array.isArray(list) ? list : []);
    } catch (e) {
      const v = describeError(e);
      toast({ type: 'error', title: v.title, description: v.description });
      setOrders((o) => o ?? []);
    } finally {
      setLoading(false);
    }
  }, [toast]);

  useEffect(() => {
    void load();
  }, [load]);

  const polling = usePaymentPolling((paid) => {
    toast({ type: 'success', title: 'payment_success', description: format(t('order_paid_msg'), { tradeNo: paid.trade_no }) });
    setPay(null);
    void load();
  });

  const openPay = async (order: Order) => {
    try {
      const methods = await invoke<PaymentMethod[]>('get_payment_methods');
      const list = Array.isArray(methods) ? methods : [];
      setPay({ order, methods: list, method: list[0]?.id ?? null, answer: null, submitted: false, busy: false });
    } catch (e) {
      toast({ type: 'error', title: 'get_payment_failed', description: describeError(e).description });
    }
  };

  const notOpened = (e: unknown) => toast({ type: 'error', title: 'open_payment_failed', description: describeError(e).description });

  const confirmPay = async () => {
    if (!pay || pay.method === null) return;
    setPay({ ...pay, busy: true });
    try {
      const answer = await invoke<CheckoutAnswer>('checkout_order', { tradeNo: pay.order.trade_no, method: pay.method });
      if (answer?.payment_type === 'redirect' && answer.data) {
        void openPaymentPage(answer.data, opener).catch(notOpened);
        polling.startPolling(pay.order.trade_no);
        setPay((p) => p && { ...p, answer, busy: false });
      } else if (answer?.payment_type === 'qrcode' && answer.data) {
        polling.startPolling(pay.order.trade_no);
        setPay((p) => p && { ...p, answer, busy: false });
      } else {
        setPay((p) => p && { ...p, answer, submitted: true, busy: false });
      }
    } catch (e) {
      toast({ type: 'error', title: 'checkout_failed', description: describeError(e).description });
      setPay((p) => p && { ...p, busy: false });
    }
  };

  const confirmCancel = async () => {
    const order = cancelling;
    if (!order) return;
    setCancelling(null);
    try {
      await invoke('cancel_order', { tradeNo: order.trade_no });
      await invoke('invalidate_cache', { key: 'orders' }).catch((e) => logFailure('invalidate_cache orders', e));
      toast({ type: 'success', title: 'order_cancelled' });
      void load();
    } catch (e) {
      toast({ type: 'error', title: 'cancel_failed', description: describeError(e).description });
    }
  };

  if (pay) {
    return (
      <div className="panel-body" data-testid="order-pay">
        <dl className="summary card">
          <dt>{t('order_no')}</dt>
          <dd>{pay.order.trade_no}</dd>
          <dt>{t('plan_label')}</dt>
          <dd>{orderPlanName(pay.order, t)}</dd>
          <dt>{t('pay_amount')}</dt>
          <dd className="amount" data-testid="orders-pay-amount">
            {yuan(amountWithFee(num(pay.order.total_amount), pay.methods.find((m) => m.id === pay.method)))}
          </dd>
        </dl>
        {pay.answer === null ? (
          <>
            {pay.methods.length === 0 ? <p className="empty">{t('no_payment_methods')}</p> : null}
            <PaymentMethodList methods={pay.methods} chosen={pay.method} total={num(pay.order.total_amount)} onChoose={(id) => setPay({ ...pay, method: id })} />
            <div className="row payment-footer">
              <Button variant="outline" onClick={() => setPay(null)}>{t('go_back')}</Button>
              <Button className="grow" loading={pay.busy} disabled={pay.method === null} onClick={() => void confirmPay()} data-testid="orders-confirm-pay">
                {t('confirm_pay')}
              </Button>
            </div>
          </>
        ) : (
          <>
            {pay.submitted ? <p data-testid="order-submitted">{t('order_submitted')}</p> : null}
            {pay.answer.payment_type === 'qrcode' ? (
              <div className="card center">
                <PaymentQr data={pay.answer.data} label={t('payment_qr_code')} />
                <p className="muted">{t('scan_qr')}</p>
              </div>
            ) : null}
            {pay.answer.payment_type === 'redirect' ? <p>{t('redirect_payment')}</p> : null}
            <div className="row">
              {pay.answer.payment_type === 'redirect' ? (
                <>
                  <Button variant="outline" onClick={() => void openPaymentPage(pay.answer?.data, opener).catch(notOpened)}>{t('reopen_payment')}</Button>
                  <Button variant="outline" onClick={() => void openInSystemBrowser(pay.answer?.data).catch(notOpened)}>
                    <ExternalLink size={14} /> {t('open_in_system_browser')}
                  </Button>
                </>
              ) : null}
              <Button
                className="grow"
                onClick={() => {
                  setPay(null);
                  void load();
                }}
                data-testid="orders-payment-completed"
              >
                {t('payment_completed')}
              </Button>
            </div>
          </>
        )}
      </div>
    );
  }

  return (
    <div className="panel-body" data-testid="orders">
      <div className="panel-toolbar">
        <span />
        <Button variant="ghost" size="sm" aria-label={t('refresh_subscription')} onClick={() => void load()} data-testid="orders-refresh">
          <RefreshCw size={14} className={loading ? 'spin' : ''} />
        </Button>
      </div>
      {orders === null ? (
        <SkeletonRows rows={4} />
      ) : orders.length === 0 ? (
        <p className="empty">{t('no_orders')}</p>
      ) : (
        orders.map((o) => {
          const [badgeClass, badgeKey] = badges[o.status] ?? ['badge-grey', 'status_unknown'];
          const pending = o.status === OrderStatus.Pending;
          const total = num(o.total_amount);
          const open = expanded === o.trade_no;
          return (
            <div key={o.trade_no} className="card order-row" data-testid={`order-${o.trade_no}`} data-status={o.status} onClick={() => setExpanded(open ? null : o.trade_no)}>
              <div className="order-head">
                <div>
                  <strong>{orderPlanName(o, t)}</strong> <span className={`badge ${badgeClass}`} data-testid="order-status">{t(badgeKey)}</span>
                  <div className="muted small">
                    {localDateTime(o.created_at)} · {o.period ? t(periodTextKey[o.period] ?? o.period) : ''}
                    {total === 0 && num(o.balance_amount) > 0 ? ` · ${t('balance_paid')}` : ''}
                  </div>
                </div>
                {pending ? (
                  <div className="row" onClick={(e) => e.stopPropagation()}>
                    <Button size="sm" onClick={() => void openPay(o)} data-testid="order-pay-button">
                      {total > 0 ? `${t('pay_amount')} ${yuan(total)}` : t('go_pay')}
                    </Button>
                    <Button size="sm" variant="outline" onClick={() => setCancelling(o)} data-testid="order-cancel-button">
                      {t('cancel')}
                    </Button>
                  </div>
                ) : (
                  <span className="amount">{yuan(orderPrice(o))}</span>
                )}
              </div>
              {open ? (
                <div className="order-details" onClick={(e) => e.stopPropagation()}>
                  <span className="muted">{t('order_no')}</span>
                  <span className="row">
                    {o.trade_no}
                    <button className="icon-button" aria-label={t('copy')} onClick={() => void copyText(o.trade_no).then((ok) => toast(ok ? { type: 'success', title: 'copied_to_clipboard' } : { type: 'error', title: 'copy_failed' }))}>
                      <Copy size={12} />
                    </button>
                  </span>
                  <span className="muted">{t('plan_traffic')}</span>
                  <span>{formatPlanTraffic(o.plan?.transfer_enable)}</span>
                  {num(o.discount_amount) > 0 ? (
                    <>
                      <span className="muted">{t('discount_amount')}</span>
                      <span>-{yuan(o.discount_amount)}</span>
                    </>
                  ) : null}
                  {num(o.balance_amount) > 0 ? (
                    <>
                      <span className="muted">{t('balance_deduction')}</span>
                      <span>-{yuan(o.balance_amount)}</span>
                    </>
                  ) : null}
                  <span className="muted">{t('paid_time')}</span>
                  <span>{localDateTime(o.paid_at)}</span>
                  {pending ? (
                    <span className="row">
                      <Button size="sm" onClick={() => void openPay(o)}>{t('go_pay')}</Button>
                      <Button size="sm" variant="outline" onClick={() => setCancelling(o)}>{t('cancel')}</Button>
                    </span>
                  ) : null}
                </div>
              ) : null}
            </div>
          );
        })
      )}
      <Dialog.Root open={cancelling !== null} onOpenChange={(v) => !v && setCancelling(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog" data-testid="cancel-dialog" aria-describedby={undefined}>
            <Dialog.Title className="dialog-title">{t('cancel_order_title')}</Dialog.Title>
            <p className="muted">{t('cancel_order_desc')}</p>
            <p className="code-text">{cancelling?.trade_no}</p>
            <div className="dialog-actions">
              <Button variant="outline" onClick={() => setCancelling(null)}>{t('continue_pay')}</Button>
              <Button variant="destructive" onClick={() => void confirmCancel()} data-testid="confirm-cancel">
                {t('confirm_cancel')}
              </Button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
