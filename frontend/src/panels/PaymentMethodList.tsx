import { useLanguage } from '../i18n/LanguageProvider';
import { yuan } from '../lib/formatters';
import { amountWithFee, handlingFee } from '../lib/shop/fees';
import type { PaymentMethod } from '../lib/shop/types';

const feeFigure = (v: unknown) => {
  const n = typeof v === 'string' ? Number(v) : v;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
};

// The payment methods of an order of this total, each with its fee (the
// percentage and the fixed part as the panel sets them) and what the user
// pays with it, the fee included, as the panel charges it at checkout.
export function PaymentMethodList({ methods, chosen, total, onChoose }: { methods: PaymentMethod[]; chosen: number | null; total: number; onChoose(id: number): void }) {
  const { t } = useLanguage();
  return (
    <div className="pay-methods">
      {methods.map((m) => {
        const percent = feeFigure(m.handling_fee_percent);
        const fixed = feeFigure(m.handling_fee_fixed);
        const fee = handlingFee(total, m);
        const parts = [percent > 0 ? `${percent}%` : '', fixed > 0 ? `${percent > 0 ? '+ ' : ''}${yuan(fixed)}` : ''].filter(Boolean);
        return (
          <button key={m.id} className={`pay-method ${chosen === m.id ? 'active' : ''}`} data-testid={`method-${m.id}`} onClick={() => onChoose(m.id)}>
            <span className="pay-method-name">{m.name}</span>
            <span className="pay-method-amounts">
              {fee > 0 ? (
                <span className="muted small" data-testid="method-fee">
                  {t('handling_fee')} {parts.join(' ')}
                  {percent > 0 ? ` (${yuan(fee)})` : ''}
                </span>
              ) : null}
              <span className="pay-method-due" data-testid="method-amount">{yuan(amountWithFee(total, m))}</span>
            </span>
          </button>
        );
      })}
    </div>
  );
}
