// The shop's records as the account commands deliver them.
export const periodicKeys = [
  'month_price',
  'quarter_price',
  'half_year_price',
  'year_price',
  'two_year_price',
  'three_year_price',
] as const;
export type PeriodicKey = (typeof periodicKeys)[number];
export type PriceKey = PeriodicKey | 'onetime_price';
export type OrderPeriod = PriceKey | 'reset_price' | 'deposit';

export interface Plan {
  id: number;
  name: string;
  content?: string | null;
  transfer_enable?: number | null;
  device_limit?: number | null;
  speed_limit?: number | null;
  show?: boolean | number | null;
  month_price?: number | null;
  quarter_price?: number | null;
  half_year_price?: number | null;
  year_price?: number | null;
  two_year_price?: number | null;
  three_year_price?: number | null;
  onetime_price?: number | null;
  [key: string]: unknown;
}

export interface Order {
  trade_no: string;
  plan?: Partial<Plan> | null;
  period?: string;
  status: number;
  total_amount?: number | null;
  balance_amount?: number | null;
  discount_amount?: number | null;
  // the payment method's fee, set by checkout
  handling_amount?: number | null;
  created_at?: number | null;
  paid_at?: number | null;
}

export const OrderStatus = { Pending: 0, Paid: 1, Cancelled: 2, Completed: 3, Redeemed: 4 } as const;

export interface PaymentMethod {
  id: number;
  name: string;
  handling_fee_percent?: number | string | null;
  // cents
  handling_fee_fixed?: number | string | null;
}

export interface CheckoutAnswer {
  payment_type?: 'redirect' | 'qrcode' | null;
  data?: unknown;
}

export interface CouponAnswer {
  valid: boolean;
  type?: number | null;
  value?: number | null;
  name?: string | null;
  error?: string | null;
}

export interface GiftCardAnswer {
  success: boolean;
  type?: number | null;
  value?: number | null;
  error?: string | null;
}

export const periodTextKey: Record<string, string> = {
  month_price: 'period_month',
  quarter_price: 'period_quarter',
  half_year_price: 'period_half_year',
  year_price: 'period_year',
  two_year_price: 'period_two_year',
  three_year_price: 'period_three_year',
  onetime_price: 'period_onetime',
  reset_price: 'period_reset',
  deposit: 'period_deposit',
};
