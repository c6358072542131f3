import { useCallback } from 'react';
import { describeError } from '../lib/api-error';
import { useToast } from '../providers/ToastProvider';

export type ReportFailure = (failure: unknown, title?: string) => void;

// A failure that the user's own action caused: shown as a toast through the
// error mapping, under the action's own title when it has one. A failure
// nobody acted on goes to the log instead (logFailure).
export function useFailureToast(): ReportFailure {
  const { toast } = useToast();
  return useCallback(
    (failure: unknown, title?: string) => {
      const view = describeError(failure);
      toast({ type: 'error', title: title ?? view.title, description: view.description });
    },
    [toast],
  );
}
