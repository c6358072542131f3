export type EventHandler = (payload: unknown) => void;

// Where a failure nobody is shown goes (logFailure in index.ts).
export type FailureLog = (what: string, failure: unknown) => void;

// One way of reaching the back end. invoke resolves with the reply's JSON
// value; it rejects with the failure value exactly as the back end delivered
// it (a text holding the error record's JSON, a plain text, or a map), or
// with an Error when the back end could not be reached at all.
export interface Transport {
  readonly kind: string;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
  // Where a page loaded again in the same run finds the view its
  // predecessor left (lib/bridge/page-session.ts); none: every load is a
  // first start.
  readonly session?: PageSessionChannel;
}

export interface PageSessionChannel {
  get(): Promise<unknown>;
  put(state: unknown): Promise<unknown>;
}

// Decodes a reply body; a body that is not JSON is taken as plain text.
export function decodeBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Keeps the handlers per event name; shared by the transports.
export class HandlerSet {
  private handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): { first: boolean; remove: () => void } {
    let set = this.handlers.get(event);
    const first = !set;
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return {
      first,
      remove: () => {
        set!.delete(handler);
      },
    };
  }

  count(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`handler of event ${event} failed`, err);
      }
    }
  }
}
