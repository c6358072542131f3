import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import type { Plan } from '../lib/shop/types';
import type { User } from '../lib/types';

// The name of the user's plan: the record's own plan_name, else the name of
// the shop's plan with the record's plan_id (the panel's record loses the
// name when its plan does not read whole). none: the user has no plan, so
// "Free" is what to show; unknown: a plan whose name is not known (yet).
export type PlanName = { kind: 'none' } | { kind: 'named'; name: string } | { kind: 'unknown' };

export function usePlanName(user: User | null): PlanName {
  const own = typeof user?.plan_name === 'string' && user.plan_name !== '' ? user.plan_name : null;
  const planId = typeof user?.plan_id === 'number' ? user.plan_id : null;
  const [fromShop, setFromShop] = useState<{ id: number; name: string | null } | null>(null);

  useEffect(() => {
    if (own !== null || planId === null) return;
    let live = true;
    invoke<Plan[]>('fetch_plans').then(
      (plans) => {
        const plan = Array.isArray(plans) ? plans.find((p) => p.id === planId) : undefined;
        if (live) setFromShop({ id: planId, name: typeof plan?.name === 'string' ? plan.name : null });
      },
      (e) => logFailure('fetch_plans for the plan name', e),
    );
    return () => {
      live = false;
    };
  }, [own, planId]);

  if (own !== null) return { kind: 'named', name: own };
  if (planId === null) return { kind: 'none' };
  if (fromShop?.id === planId && fromShop.name) return { kind: 'named', name: fromShop.name };
  return { kind: 'unknown' };
}

// The text to show for it; freeText is the screen's own word for no plan.
export function planNameText(plan: PlanName, freeText: string): string {
  return plan.kind === 'named' ? plan.name : plan.kind === 'none' ? freeText : '-';
}
