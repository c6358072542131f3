import type { PaymentMethod } from './types';

// A fee column as the back end passes it on: a number, or a decimal text
// when it comes straight from the panel ("1.50"); anything else counts as 0.
function feeNumber(v: unknown): number {
  const n = typeof v === 'string' ? Number(v) : v;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}

// The panel's round(): half away from zero, after rounding to 15
// significant digits, so that 3990 x 1.5 % (59.849999999999994 in binary)
// comes out as 60 as the panel charges it.
function panelRound(x: number): number {
  const v = Number(x.toPrecision(15));
  return Math.sign(v) * Math.round(Math.abs(v));
}

// The handling fee the panel adds to an order of this total at checkout, in
// cents: total x handling_fee_percent / 100 + handling_fee_fixed, rounded;
// 0 for a method without either.
export function handlingFee(total: number, method: Pick<PaymentMethod, 'handling_fee_percent' | 'handling_fee_fixed'> | null | undefined): number {
  if (!method) return 0;
  const percent = feeNumber(method.handling_fee_percent);
  const fixed = feeNumber(method.handling_fee_fixed);
  if (percent === 0 && fixed === 0) return 0;
  return panelRound(total * (percent / 100) + fixed);
}

// What the user pays with this method: the order's total and its fee.
export function amountWithFee(total: number, method: Parameters<typeof handlingFee>[1]): number {
  return total + handlingFee(total, method);
}
