import { decodeBody, HandlerSet, type EventHandler, type Transport } from './types';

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
export interface ShellReply {
  ok: boolean;
  body: string;
}

export interface ShellMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<ShellReply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ShellMessageHandler | undefined> };
    __TROVADEX_SHELL__?: { dispatch(event: string, payload: string): void };
  }
}

export const SHELL_HANDLER_NAME = 'trovadex';

export function findShellHandler(win: Window): ShellMessageHandler | undefined {
  return win.webkit?.messageHandlers?.[SHELL_HANDLER_NAME];
}

export function createWebviewTransport(win: Window, handler: ShellMessageHandler): Transport {
  const handlers = new HandlerSet();
  win.__TROVADEX_SHELL__ = {
    dispatch(event, payload) {
      handlers.dispatch(event, decodeBody(payload));
    },
  };
  return {
    kind: 'webview',
    async invoke(name, args = {}) {
      const reply = await handler.postMessage({ cmd: name, args });
      const value = decodeBody(reply.body);
      if (reply.ok) return value;
      throw value;
    },
    listen(event: string, h: EventHandler) {
      return handlers.add(event, h).remove;
    },
  };
}
