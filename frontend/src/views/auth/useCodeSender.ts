import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../lib/bridge';
import { parseError } from '../../lib/error-parser';
import { useToast } from '../../providers/ToastProvider';

// "send_code": send_email_verify, then a 60-second wait before the next send.
export function useCodeSender(waitSeconds = 60) {
  const { toast } = useToast();
  const [left, setLeft] = useState(0);
  const [sending, setSending] = useState(false);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  useEffect(() => () => clearInterval(timer.current), []);

  const send = useCallback(
    async (email: string) => {
      if (!email || sending || left > 0) return false;
      setSending(true);
      try {
        await invoke('send_email_verify', { email });
        setLeft(waitSeconds);
        clearInterval(timer.current);
        timer.current = setInterval(() => {
          setLeft((s) => {
            if (s <= 1) {
              clearInterval(timer.current);
              return 0;
            }
            return s - 1;
          });
        }, 1000);
        return true;
      } catch (e) {
        toast({ type: 'error', title: 'verify_failed', description: parseError(e).message });
        return false;
      } finally {
        setSending(false);
      }
    },
    [sending, left, waitSeconds, toast],
  );

  return { send, left, sending };
}
