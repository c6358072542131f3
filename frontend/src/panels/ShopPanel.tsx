import { Gift, RefreshCw } from 'lucide-react';
import { useEffect } from 'react';
import { Button } from '../components/Button';
import { SkeletonRows } from '../components/Skeleton';
import { useGiftCard, useShopFlow } from '../hooks/useShopFlow';
import { useLanguage } from '../i18n/LanguageProvider';
import { format } from '../i18n/translate';
import type { PaymentOpener } from '../lib/shop/open-payment';
import { useOssConfig } from '../providers/OssConfigProvider';
import { BottomBar } from './BottomBar';
import { GiftCardModal } from './GiftCardModal';
import { PaymentFlow } from './PaymentFlow';
import { PlanCard } from './PlanCard';

// The shop: plan types, plan cards, the bottom bar and the payment steps.
export function ShopPanel({ onClose, opener = 'desktop', useCache = false }: { onClose(): void; opener?: PaymentOpener; useCache?: boolean }) {
  const { t } = useLanguage();
  const { config } = useOssConfig();
  const flow = useShopFlow({ useCache, opener });
  const gift = useGiftCard();
  const { loadPlans, loadPendingOrders } = flow;

  useEffect(() => {
    void loadPlans(false);
    void loadPendingOrders();
  }, [loadPlans, loadPendingOrders]);

  if (flow.step === 'payment' || flow.step === 'checkout' || flow.step === 'success') {
    return <PaymentFlow flow={flow} opener={opener} onDone={onClose} />;
  }

  const showGiftCard = config?.uiControl?.showGiftCard !== false;
  return (
    <div className="shop" data-testid="shop">
      <div className="panel-toolbar">
        <div className="type-tabs" role="tablist">
          {flow.types.map((type) => (
            <button key={type} role="tab" className={type === flow.selectedType ? 'active' : ''} data-testid={`type-${type}`} onClick={() => flow.chooseType(type)}>
              {t(type === 'periodic' ? 'plan_type_periodic' : 'plan_type_onetime')}
            </button>
          ))}
        </div>
        <div className="row">
          {showGiftCard ? (
            <Button variant="outline" size="sm" onClick={() => gift.setOpen(true)} data-testid="gift-card">
              <Gift size={14} /> {t('gift_card')}
            </Button>
          ) : null}
          <Button variant="ghost" size="sm" aria-label={t('refresh_subscription')} onClick={() => void flow.loadPlans(true)} data-testid="shop-refresh">
            <RefreshCw size={14} className={flow.loading ? 'spin' : ''} />
          </Button>
        </div>
      </div>
      {flow.pendingOrders.length > 0 ? (
        <p className="muted small" data-testid="pending-hint">{format(t('pending_orders_hint'), { count: flow.pendingOrders.length })}</p>
      ) : null}
      {flow.loading && flow.plans.length === 0 ? (
        <SkeletonRows rows={3} />
      ) : flow.visiblePlans.length === 0 ? (
        <p className="empty">{t(flow.selectedType === 'onetime' ? 'no_onetime_plans' : 'no_periodic_plans')}</p>
      ) : (
        <div className="plan-grid">
          {flow.visiblePlans.map((plan) => (
            <PlanCard
              key={plan.id}
              plan={plan}
              period={flow.selectedPeriod}
              selected={flow.selectedPlan?.id === plan.id}
              onSelect={() => flow.handleSelectPlan(plan)}
            />
          ))}
        </div>
      )}
      <BottomBar flow={flow} />
      <GiftCardModal gift={gift} />
    </div>
  );
}
