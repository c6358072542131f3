import { logToProgram } from './bridge';

export { logFailure } from './bridge';
export { formatLogArgs } from './log-text';

export const frontendLogger = {
  warn: (...args: unknown[]) => logToProgram('warn', args),
  error: (...args: unknown[]) => logToProgram('error', args),
};

let installed = false;

// Page warnings and errors also go to the program's log; lower levels stay local.
export function installConsoleForwarding(target: Console = console): void {
  if (installed) return;
  installed = true;
  for (const level of ['warn', 'error'] as const) {
    const original = target[level].bind(target);
    target[level] = (...args: unknown[]) => {
      original(...args);
      logToProgram(level, args);
    };
  }
}
