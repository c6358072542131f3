import { failureText, formatLogArgs } from '../log-text';
import type { CommandArgs, CommandName } from './commands.generated';
import { createLoopbackTransport, loopbackFromLocation } from './loopback';
import * as pageSession from './page-session';
import type { EventHandler, Transport } from './types';
import { createWebviewTransport, findShellHandler } from './webview';

export type { Transport, EventHandler, PageSessionChannel } from './types';
export type { CommandArgs, CommandName } from './commands.generated';

// The shell's own commands ("plugin:window|close"), which the command table
// does not hold; their arguments are the shell's to check.
export type PluginCommandName = `plugin:${string}|${string}`;

// A command's arguments after its name: none needed when the command takes
// none or only optional ones.
type ArgsOf<N extends CommandName> = {} extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

// The commands that need no argument.
export type CommandWithoutArgs = { [N in CommandName]: {} extends CommandArgs[N] ? N : never }[CommandName];

// A call as the command table allows it: a name it holds with the arguments
// that row names, or a shell command. Names and arguments come from the table
// at build time (scripts/generate-commands.mjs), so tsc refuses a name the
// table lacks or an argument it does not name; the transports below still
// take any name.
export type CommandCall =
  | { [N in CommandName]: [name: N, ...args: ArgsOf<N>] }[CommandName]
  // one of several names, each needing no argument
  | [name: CommandWithoutArgs]
  | [name: PluginCommandName, args?: Record<string, unknown>];
type TimedCall =
  | { [N in CommandName]: [name: N, timeoutMs: number, ...args: ArgsOf<N>] }[CommandName]
  | [name: CommandWithoutArgs | PluginCommandName, timeoutMs: number]
  | [name: PluginCommandName, timeoutMs: number, args?: Record<string, unknown>];

export type Invoke = <T = unknown>(...call: CommandCall) => Promise<T>;

// Without a back end (a page opened on its own) every call fails plainly.
const detached: Transport = {
  kind: 'none',
  invoke: (name) => Promise.reject(`${name}: no back end`),
  listen: () => () => {},
};

function chooseTransport(): Transport {
  if (typeof window === 'undefined') return detached;
  const handler = findShellHandler(window);
  if (handler) return createWebviewTransport(window, handler, logFailure);
  const loopback = loopbackFromLocation(window.location);
  if (loopback) return createLoopbackTransport(loopback);
  return detached;
}

let current: Transport | undefined;

function transport(): Transport {
  current ??= chooseTransport();
  return current;
}

export function setTransport(t: Transport | undefined): void {
  current = t;
  pageSession.resetPageSession();
}

export function invoke<T = unknown>(...[name, args]: CommandCall): Promise<T> {
  return transport().invoke(name, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): () => void {
  return transport().listen(event, handler);
}

// A line for the program's log. When even that call fails, the line stays in
// the page's own console at a level the forwarding leaves local, so a failing
// log never feeds itself.
export function logToProgram(level: 'warn' | 'error', args: unknown[]): void {
  const message = formatLogArgs(args);
  transport()
    .invoke('log_frontend_message', { level, message })
    .catch((e: unknown) => console.info(`log_frontend_message failed: ${failureText(e)}; the line was: ${message}`));
}

// The one place for a failure of work nobody asked for just now (a background
// load, a refresh, a tidy-up whose failure changes nothing on screen): logged
// with the failure's own text, never shown. lib/frontend-logger.ts hands it to
// the page; the bridge uses it for its own calls to the shell.
export function logFailure(what: string, failure: unknown): void {
  logToProgram('warn', [`${what} failed: ${failureText(failure)}`]);
}

// The view a page of this run left before this one was loaded (see
// page-session.ts): read once per page, null on a first start.
export function readPageSession(): Promise<pageSession.PageSession | null> {
  return pageSession.readPageSession(transport().session ?? null, logFailure);
}
export function resumedPageSession(): pageSession.PageSession | null {
  return pageSession.resumedPageSession(transport().session ?? null);
}
export function resumedPart(key: string): unknown {
  return pageSession.resumedPart(transport().session ?? null, key);
}
export function markResumedPartTaken(key: string): void {
  pageSession.markResumedPartTaken(transport().session ?? null, key);
}
export function pageSessionPart(key: string): unknown {
  return pageSession.pageSessionPart(transport().session ?? null, key);
}
export function savePageSession(parts: pageSession.PageSession): void {
  pageSession.savePageSession(transport().session ?? null, parts, logFailure);
}

// The time-outs of the start flow: the command raced against a timer that
// fails with a text naming the command.
export function invokeWithTimeout<T = unknown>(...[name, timeoutMs, args]: TimedCall): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(`[Timeout] ${name} 超过 ${timeoutMs / 1000}s 未响应`),
      timeoutMs,
    );
    transport().invoke(name, args).then(
      (v) => {
        clearTimeout(timer);
        resolve(v as T);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
