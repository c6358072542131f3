import { ArrowLeft, CheckCircle2, ExternalLink, RefreshCw } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { Button } from '../components/Button';
import { useFailureToast } from '../hooks/useFailureToast';
import type { useShopFlow } from '../hooks/useShopFlow';
import { useLanguage } from '../i18n/LanguageProvider';
import { fireConfetti } from '../lib/confetti';
import { yuan } from '../lib/formatters';
import { openInSystemBrowser, openPaymentPage, type PaymentOpener } from '../lib/shop/open-payment';
import { PaymentMethodList } from './PaymentMethodList';
import { PaymentQr } from './PaymentQr';

export function PaymentFlow({ flow, opener, onDone }: { flow: ReturnType<typeof useShopFlow>; opener: PaymentOpener; onDone(): void }) {
  const { t } = useLanguage();
  const reportFailure = useFailureToast();
  const { step, order, checkout } = flow;
  const celebrated = useRef(false);
  useEffect(() => {
    if (step === 'success' && !celebrated.current) {
      celebrated.current = true;
      fireConfetti();
    }
    if (step !== 'success') celebrated.current = false;
  }, [step]);

  const title = step === 'payment' ? 'select_payment' : step === 'checkout' ? 'complete_payment' : 'order_complete';
  const total = Number(order?.total_amount ?? 0);
  const balance = Number(order?.balance_amount ?? 0);
  // with the chosen method's fee, as the panel charges it
  const due = flow.amountToPay ?? total;
  const notOpened = (e: unknown) => reportFailure(e, 'open_payment_failed');

  return (
    <div className="payment-flow" data-testid="payment-flow" data-step={step}>
      <div className="panel-toolbar">
        <Button variant="ghost" size="sm" onClick={flow.resetPaymentFlow} data-testid="go-back">
          <ArrowLeft size={14} /> {t('go_back')}
        </Button>
        <h3 data-testid="payment-title">{t(title)}</h3>
      </div>
      {order && step !== 'success' ? (
        <dl className="summary card">
          <dt>{t('order_no')}</dt>
          <dd data-testid="order-no">{order.trade_no}</dd>
          <dt>{t('plan')}</dt>
          <dd>{order.plan?.name ?? flow.selectedPlan?.name ?? ''}</dd>
          {balance > 0 ? (
            <>
              <dt>{t('balance_deduction')}</dt>
              <dd>-{yuan(balance)}</dd>
            </>
          ) : null}
          <dt>{t('amount_due')}</dt>
          <dd className="amount" data-testid="order-amount-due">{yuan(due)}</dd>
        </dl>
      ) : null}

      {step === 'payment' ? (
        <>
          {flow.methods.length === 0 ? (
            <p className="empty">{t('no_payment_methods')}</p>
          ) : (
            <PaymentMethodList methods={flow.methods} chosen={flow.method} total={total} onChoose={flow.setMethod} />
          )}
          <div className="bottom-bar payment-footer">
            <span className="amount grow" data-testid="footer-amount">{yuan(due)}</span>
            <Button loading={flow.checkingOut} disabled={flow.method === null} onClick={() => void flow.handleCheckout()} data-testid="confirm-payment">
              {flow.checkingOut ? t('processing') : t('confirm_payment')}
            </Button>
          </div>
        </>
      ) : null}

      {step === 'checkout' ? (
        <>
          {checkout?.payment_type === 'qrcode' ? (
            <div className="card center">
              <PaymentQr data={checkout.data} label={t('payment_qr_code')} />
              <p className="muted">{t('scan_qr_to_pay')}</p>
            </div>
          ) : (
            <div className="card">
              <p data-testid="payment-page-opened">{t('payment_page_opened')}</p>
              <div className="row">
                <Button variant="outline" onClick={() => void openPaymentPage(checkout?.data, opener).catch(notOpened)} data-testid="reopen-payment">
                  <RefreshCw size={14} /> {t('reopen_payment_page')}
                </Button>
                <Button variant="outline" onClick={() => void openInSystemBrowser(checkout?.data).catch(notOpened)} data-testid="open-system-browser">
                  <ExternalLink size={14} /> {t('open_in_system_browser')}
                </Button>
              </div>
            </div>
          )}
          <div className="bottom-bar payment-footer">
            <Button variant="outline" className="grow" loading={flow.cancellingOrder} onClick={() => void flow.handleCancelOrder()} data-testid="checkout-cancel">
              {t('cancel_order')}
            </Button>
            <Button className="grow" onClick={flow.handlePaymentCompleted} data-testid="payment-completed">
              {t('payment_completed')}
            </Button>
          </div>
        </>
      ) : null}

      {step === 'success' ? (
        <div className="card center" data-testid="order-success">
          <CheckCircle2 size={48} className="ok" />
          <h3>{t('order_complete')}</h3>
          <p className="muted" data-testid="order-success-text">{t(flow.paidBy === 'balance' ? 'order_paid_by_balance' : 'order_success_msg')}</p>
          <Button
            onClick={() => {
              flow.resetPaymentFlow();
              onDone();
            }}
            data-testid="payment-done"
          >
            {t('done')}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
