import { invoke } from './bridge';

function describe(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  if (arg instanceof Error) {
    return `${arg.name}: ${arg.message}${arg.stack ? `\n${arg.stack}` : ''}`;
  }
  try {
    const json = JSON.stringify(arg);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

export function formatLogArgs(args: unknown[]): string {
  return args.map(describe).join(' ');
}

export const frontendLogger = {
  warn: (...args: unknown[]) => send('warn', args),
  error: (...args: unknown[]) => send('error', args),
};

// A failure of work nobody asked for just now (a background load or
// refresh): logged with the failure's own text, never shown.
export function logFailure(what: string, failure: unknown): void {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : formatLogArgs([failure]);
  send('warn', [`${what} failed: ${text}`]);
}

function send(level: 'warn' | 'error', args: unknown[]): void {
  invoke('log_frontend_message', { level, message: formatLogArgs(args) }).catch(() => {});
}

let installed = false;

// Page warnings and errors also go to the program's log; lower levels stay local.
export function installConsoleForwarding(target: Console = console): void {
  if (installed) return;
  installed = true;
  for (const level of ['warn', 'error'] as const) {
    const original = target[level].bind(target);
    target[level] = (...args: unknown[]) => {
      original(...args);
      send(level, args);
    };
  }
}
