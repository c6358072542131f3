import { periodicKeys, type CouponAnswer, type Plan, type PriceKey } from './types';

export type PlanType = 'periodic' | 'onetime';

const priced = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function price(plan: Plan, key: string): number | null {
  const v = (plan as Record<string, unknown>)[key];
  return priced(v) ? v : null;
}

export const isShown = (plan: Plan) => plan.show === true || plan.show === 1;

export function hasType(plan: Plan, type: PlanType): boolean {
  return type === 'onetime' ? price(plan, 'onetime_price') !== null : periodicKeys.some((k) => price(plan, k) !== null);
}

// The type with more plans first, periodic first on a tie; a type without
// plans is left out.
export function orderedTypes(plans: Plan[]): PlanType[] {
  const periodic = plans.filter((p) => hasType(p, 'periodic')).length;
  const onetime = plans.filter((p) => hasType(p, 'onetime')).length;
  const order: PlanType[] = onetime > periodic ? ['onetime', 'periodic'] : ['periodic', 'onetime'];
  return order.filter((t) => (t === 'periodic' ? periodic : onetime) > 0);
}

export function periodsOf(plan: Plan, type: PlanType): PriceKey[] {
  if (type === 'onetime') return price(plan, 'onetime_price') !== null ? ['onetime_price'] : [];
  return periodicKeys.filter((k) => price(plan, k) !== null);
}

// When no shown plan offers the selected period, the first period of the
// first plan that has one.
export function fitPeriod(plans: Plan[], type: PlanType, selected: PriceKey): PriceKey {
  const ofType = plans.filter((p) => hasType(p, type));
  if (ofType.some((p) => periodsOf(p, type).includes(selected))) return selected;
  for (const p of ofType) {
    const first = periodsOf(p, type)[0];
    if (first) return first;
  }
  return selected;
}

export function discounted(amount: number, coupon: CouponAnswer | null): number {
  if (!coupon?.valid || !priced(coupon.value)) return amount;
  if (coupon.type === 1) return Math.max(0, amount - coupon.value);
  return Math.floor((amount * (100 - coupon.value)) / 100);
}
