// Turns whatever a failed command delivers into one error record.
export interface ErrorRecord {
  code: string;
  category: string;
  message: string;
  details?: unknown;
  timestamp?: number;
}

function fromObject(obj: Record<string, unknown>, fallbackMessage: string): ErrorRecord {
  const record: ErrorRecord = {
    code: String(obj.code),
    category: typeof obj.category === 'string' && obj.category !== '' ? obj.category : 'unknown',
    message: typeof obj.message === 'string' ? obj.message : fallbackMessage,
  };
  if ('details' in obj && obj.details !== undefined) record.details = obj.details;
  if (typeof obj.timestamp === 'number' && Number.isFinite(obj.timestamp)) {
    record.timestamp = obj.timestamp;
  }
  return record;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function parseError(failure: unknown): ErrorRecord {
  if (typeof failure === 'string') {
    const text = failure.trim();
    if (text.startsWith('{')) {
      try {
        const parsed: unknown = JSON.parse(text);
        if (isObject(parsed) && 'code' in parsed) return fromObject(parsed, failure);
      } catch {
        // not JSON: a plain text
      }
    }
    return { code: 'UNKNOWN', category: 'unknown', message: failure };
  }
  if (failure instanceof Error) {
    return { code: 'UNKNOWN', category: 'unknown', message: failure.message };
  }
  if (isObject(failure) && 'code' in failure) return fromObject(failure, '');
  let text: string;
  try {
    text = isObject(failure) || Array.isArray(failure) ? JSON.stringify(failure) : String(failure);
  } catch {
    text = String(failure);
  }
  return { code: 'UNKNOWN', category: 'unknown', message: text };
}

export const isTokenExpired = (e: ErrorRecord): boolean => e.code === 'E4004' || e.code === 'E4005';
export const isLoginExpired = (e: ErrorRecord): boolean => e.code === 'E4005';

// The message text of any failure, for logs and plain displays.
export function errorMessage(failure: unknown): string {
  return parseError(failure).message;
}
