import { createLoopbackTransport, loopbackFromLocation } from './loopback';
import * as pageSession from './page-session';
import type { EventHandler, Transport } from './types';
import { createWebviewTransport, findShellHandler } from './webview';

export type { Transport, EventHandler, PageSessionChannel } from './types';

// Without a back end (a page opened on its own) every call fails plainly.
const detached: Transport = {
  kind: 'none',
  invoke: (name) => Promise.reject(`${name}: no back end`),
  listen: () => () => {},
};

function chooseTransport(): Transport {
  if (typeof window === 'undefined') return detached;
  const handler = findShellHandler(window);
  if (handler) return createWebviewTransport(window, handler);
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
}

export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  return transport().invoke(name, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): () => void {
  return transport().listen(event, handler);
}

// The view a page of this run left before this one was loaded (see
// page-session.ts): read once per page, null on a first start.
export function readPageSession(): Promise<pageSession.PageSession | null> {
  return pageSession.readPageSession(transport().session ?? null);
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
export function savePageSession(parts: pageSession.PageSession): void {
  pageSession.savePageSession(transport().session ?? null, parts);
}

// The time-outs of the start flow: the command raced against a timer that
// fails with a text naming the command.
export function invokeWithTimeout<T = unknown>(
  name: string,
  timeoutMs: number,
  args?: Record<string, unknown>,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(`[Timeout] ${name} 超过 ${timeoutMs / 1000}s 未响应`),
      timeoutMs,
    );
    invoke<T>(name, args).then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
