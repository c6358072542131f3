import { Check, Cpu, Gauge, HardDrive, X } from 'lucide-react';
import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { formatPlanTraffic, yuan } from '../lib/formatters';
import { parsePlanContent } from '../lib/plan-content';
import { price } from '../lib/shop/plans';
import { periodTextKey, type Plan, type PriceKey } from '../lib/shop/types';

// The content's features scaled to fit the box, between 0.75 and 1.
function FittedContent({ content }: { content: unknown }) {
  const parsed = useMemo(() => parsePlanContent(content), [content]);
  const box = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState(1);
  useLayoutEffect(() => {
    const b = box.current;
    const i = inner.current;
    if (!b || !i || !i.scrollHeight || !b.clientHeight) return;
    setScale(Math.max(0.75, Math.min(1, b.clientHeight / i.scrollHeight)));
  }, [parsed]);
  if (parsed.kind === 'none') return null;
  return (
    <div className="plan-features" ref={box}>
      {parsed.kind === 'html' ? (
        <div ref={inner} className="plan-html" style={{ transform: `scale(${scale})` }} dangerouslySetInnerHTML={{ __html: parsed.html }} />
      ) : (
        <div ref={inner} style={{ transform: `scale(${scale})`, transformOrigin: 'top left' }}>
          <ul>
            {parsed.features.map((f, i) => (
              <li key={i} className={f.support ? '' : 'unsupported'}>
                {f.support ? <Check size={14} className="ok" /> : <X size={14} className="no" />}
                <span>{f.text}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function PlanCard({ plan, period, selected, onSelect }: { plan: Plan; period: PriceKey; selected: boolean; onSelect(): void }) {
  const { t } = useLanguage();
  const amount = price(plan, period);
  return (
    <button type="button" className={`card plan-card ${selected ? 'selected' : ''}`} data-testid={`plan-${plan.id}`} onClick={onSelect}>
      <div className="plan-name">{plan.name}</div>
      <FittedContent content={plan.content} />
      <div className="plan-meta">
        <span><HardDrive size={12} /> {formatPlanTraffic(plan.transfer_enable)}</span>
        {plan.device_limit ? <span><Cpu size={12} /> {plan.device_limit} {t('devices')}</span> : null}
        {plan.speed_limit ? <span><Gauge size={12} /> {plan.speed_limit} Mbps</span> : null}
      </div>
      <div className="plan-price" data-testid="plan-price">
        {amount === null ? t('period_unavailable') : `${yuan(amount)}/${t(periodTextKey[period])}`}
      </div>
    </button>
  );
}
