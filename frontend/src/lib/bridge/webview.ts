import { decodeBody, HandlerSet, type EventHandler, type FailureLog, type PageSessionChannel, type Transport } from './types';

// What the desktop shell provides to its main window's page:
//
//   window.webkit.messageHandlers.trovadex.postMessage({ cmd, args })
//     a script message handler with reply; the promise resolves with
//     { ok: boolean, body: string }, body being the JSON text that the
//     loopback bridge would send as its HTTP body (the reply on ok, the
//     failure value otherwise).
//
//   window.__TROVADEX_SHELL__.dispatch(event, payloadJsonText)
//     installed by this adapter; the shell evaluates it in the page to
//     deliver an event to the main window.
//
//   "plugin:event|listen" {event} and "plugin:event|unlisten" {event,
//     eventId}: the adapter says which events the page takes. The shell
//     keeps what it emits while no page runs (the hidden window's page is
//     released) and hands it over once the page listens to its name.
//
//   window.webkit.messageHandlers.trovadexSession.postMessage({op})
//     the page's record of its view for the run (page-session.ts): {op:
//     'get'} resolves with it or null, {op: 'put', state} replaces it.
export interface ShellReply {
  ok: boolean;
  body: string;
}

export interface ShellMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<ShellReply>;
}

interface SessionMessageHandler {
  postMessage(message: { op: 'get' } | { op: 'put'; state: unknown }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ShellMessageHandler | undefined> };
    __TROVADEX_SHELL__?: { dispatch(event: string, payload: string): void };
  }
}

export const SHELL_HANDLER_NAME = 'trovadex';
export const SESSION_HANDLER_NAME = 'trovadexSession';

export function findShellHandler(win: Window): ShellMessageHandler | undefined {
  return win.webkit?.messageHandlers?.[SHELL_HANDLER_NAME];
}

function sessionChannel(win: Window): PageSessionChannel | undefined {
  const handler = win.webkit?.messageHandlers?.[SESSION_HANDLER_NAME] as SessionMessageHandler | undefined;
  if (!handler) return undefined;
  return {
    get: () => handler.postMessage({ op: 'get' }),
    put: (state) => handler.postMessage({ op: 'put', state }),
  };
}

export function createWebviewTransport(win: Window, handler: ShellMessageHandler, log: FailureLog): Transport {
  const handlers = new HandlerSet();
  win.__TROVADEX_SHELL__ = {
    dispatch(event, payload) {
      handlers.dispatch(event, decodeBody(payload));
    },
  };
  const listenerIds = new Map<string, Promise<unknown>>();
  const shell = (cmd: string, args: Record<string, unknown>) =>
    handler.postMessage({ cmd, args }).then((reply) => (reply.ok ? decodeBody(reply.body) : undefined));
  return {
    kind: 'webview',
    async invoke(name, args = {}) {
      const reply = await handler.postMessage({ cmd: name, args });
      const value = decodeBody(reply.body);
      if (reply.ok) return value;
      throw value;
    },
    listen(event: string, h: EventHandler) {
      const { remove } = handlers.add(event, h);
      if (handlers.count(event) === 1 && !listenerIds.has(event)) {
        // A shell that keeps no events answers this with a failure; the
        // page listens all the same.
        listenerIds.set(
          event,
          shell('plugin:event|listen', { event }).catch((e: unknown) => log(`plugin:event|listen ${event}`, e)),
        );
      }
      return () => {
        remove();
        const id = listenerIds.get(event);
        if (handlers.count(event) > 0 || id === undefined) return;
        listenerIds.delete(event);
        void id.then((eventId) => {
          if (typeof eventId === 'number') {
            void shell('plugin:event|unlisten', { event, eventId }).catch((e: unknown) => log(`plugin:event|unlisten ${event}`, e));
          }
        });
      };
    },
    session: sessionChannel(win),
  };
}
