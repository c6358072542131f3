import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface ToastInput {
  type: ToastType;
  title: string;
  description?: string;
  duration?: number; // milliseconds; 0 keeps the toast
}

interface Toast extends ToastInput {
  id: number;
}

interface ToastValue {
  toast(input: ToastInput): number;
  dismiss(id: number): void;
}

const ToastContext = createContext<ToastValue | undefined>(undefined);

// defaultDuration lets tests keep every toast until they have read it.
export function ToastProvider({ children, defaultDuration = 4000 }: { children: ReactNode; defaultDuration?: number }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const { t } = useLanguage();

  const dismiss = useCallback((id: number) => {
    setToasts((list) => list.filter((x) => x.id !== id));
  }, []);

  const toast = useCallback(
    (input: ToastInput) => {
      const id = next.current++;
      setToasts((list) => [...list, { ...input, id }]);
      const duration = input.duration ?? defaultDuration;
      if (duration > 0) setTimeout(() => dismiss(id), duration);
      return id;
    },
    [dismiss, defaultDuration],
  );

  const value = useMemo(() => ({ toast, dismiss }), [toast, dismiss]);
  return (
    <ToastContext.Provider value={value}>
      {children}
      <div className="toast-stack" role="region" aria-live="polite">
        {toasts.map((x) => (
          <div key={x.id} className={`toast toast-${x.type}`} role="status" data-testid="toast">
            <div className="toast-body">
              <div className="toast-title">{t(x.title)}</div>
              {x.description ? <div className="toast-description">{t(x.description)}</div> : null}
            </div>
            <button className="toast-close" aria-label={t('close')} onClick={() => dismiss(x.id)}>
              <X size={14} />
            </button>
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastValue {
  const ctx = useContext(ToastContext);
  if (!ctx) throw new Error('useToast must be used within a ToastProvider');
  return ctx;
}
