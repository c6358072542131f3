import { describe, expect, it } from 'vitest';
import { amountWithFee, handlingFee } from '../src/lib/shop/fees';

// The fee as the panel adds it at checkout: total x percent / 100 + fixed,
// rounded as the panel rounds.
describe('handling fee', () => {
  it.each([
    ['a percentage as the panel stores it, rounded up from .85 though binary makes it .8499…', 3990, { handling_fee_percent: '1.50' }, 60],
    ['a percentage at exactly half a cent', 995, { handling_fee_percent: 1.5 }, 15],
    ['a fixed part only', 900, { handling_fee_fixed: 100 }, 100],
    ['both parts', 1000, { handling_fee_percent: 2, handling_fee_fixed: 50 }, 70],
    ['neither', 1000, { handling_fee_percent: null, handling_fee_fixed: null }, 0],
    ['a text that is no number', 1000, { handling_fee_percent: 'n/a' }, 0],
    ['no method chosen', 1000, null, 0],
  ])('%s', (_name, total, method, fee) => {
    expect(handlingFee(total, method)).toBe(fee);
    expect(amountWithFee(total, method)).toBe(total + fee);
  });
});
