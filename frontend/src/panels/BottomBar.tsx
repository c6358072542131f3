import { Button } from '../components/Button';
import { Input } from '../components/Input';
import type { useShopFlow } from '../hooks/useShopFlow';
import { useLanguage } from '../i18n/LanguageProvider';
import { yuan } from '../lib/formatters';
import { periodsOf, price } from '../lib/shop/plans';
import { periodTextKey } from '../lib/shop/types';

export function BottomBar({ flow }: { flow: ReturnType<typeof useShopFlow> }) {
  const { t } = useLanguage();
  const plan = flow.selectedPlan;
  if (!plan) return null;
  const { coupon } = flow;
  const valid = coupon.coupon?.valid === true;
  const full = price(plan, flow.selectedPeriod);
  const value = Number(coupon.coupon?.value ?? 0);
  return (
    <div className="bottom-bar" data-testid="bottom-bar">
      <div className="row">
        <Input
          className="grow"
          data-testid="coupon-code"
          value={coupon.code}
          disabled={valid}
          onChange={(e) => coupon.setCode(e.target.value)}
          placeholder={t('coupon_placeholder')}
        />
        {valid ? (
          <Button variant="outline" onClick={coupon.resetCoupon} data-testid="coupon-clear">{t('clear')}</Button>
        ) : (
          <Button variant="outline" loading={coupon.checking} disabled={!coupon.code.trim()} onClick={() => void coupon.handleCheckCoupon()} data-testid="coupon-verify">
            {t('verify')}
          </Button>
        )}
      </div>
      {valid ? (
        <div className="coupon-line" data-testid="coupon-line">
          {coupon.coupon?.name} {coupon.coupon?.type === 1 ? `-${yuan(value)}` : `-${value}%`}
        </div>
      ) : null}
      {flow.selectedType === 'periodic' ? (
        <div>
          <div className="muted small">{t('select_period')}</div>
          <div className="period-buttons">
            {periodsOf(plan, 'periodic').map((k) => (
              <button key={k} className={k === flow.selectedPeriod ? 'active' : ''} data-testid={`period-${k}`} onClick={() => flow.setSelectedPeriod(k)}>
                {t(periodTextKey[k])}
              </button>
            ))}
          </div>
        </div>
      ) : (
        <div className="muted small">
          {t('selected_plan')}: {plan.name}
        </div>
      )}
      <div className="row">
        <div className="grow">
          <div className="muted small">{t('amount_due')}</div>
          <div className="amount" data-testid="amount-due">
            {valid && full !== null && flow.amountDue !== full ? <span className="strike">{yuan(full)}</span> : null}
            {flow.amountDue === null ? t('period_unavailable') : yuan(flow.amountDue)}
          </div>
        </div>
        <Button size="md" loading={flow.creating} disabled={flow.creating || full === null} onClick={() => void flow.handleCreateOrder()} data-testid="buy-now">
          {t('buy_now')}
        </Button>
      </div>
    </div>
  );
}
