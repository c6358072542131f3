import type { PageSessionChannel, Transport } from '../src/lib/bridge';

type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// A back end in the page: answers by command name, records every call and
// lets a test emit events.
export class FakeBackend implements Transport {
  readonly kind = 'fake';
  calls: { name: string; args: Record<string, unknown> }[] = [];
  private answers = new Map<string, Answer>();
  private handlers = new Map<string, Set<(p: unknown) => void>>();
  // The desktop shell's record of the page's view, when a test gives one.
  session?: PageSessionChannel;

  // A function that throws (or returns a rejected promise) makes a failure.
  on(name: string, answer: Answer): this {
    this.answers.set(name, answer);
    return this;
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ name, args });
    const answer = this.answers.get(name);
    if (!answer) throw JSON.stringify({ code: 'E3003', category: 'runtime', message: `运行时错误: ${name}: not built yet`, details: '运行出错', timestamp: 1 });
    return answer(args);
  }

  listen(event: string, handler: (p: unknown) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }
}

// The record the desktop shell keeps for the run: each page gets a channel of
// its own over the same record, as each page load does.
export class ShellRecord {
  record: unknown = null;
  channel(): PageSessionChannel {
    return {
      get: async () => (this.record === null ? null : structuredClone(this.record)),
      put: async (state) => {
        this.record = structuredClone(state);
        return null;
      },
    };
  }
}

export const never = () => new Promise<never>(() => {});
export const appError = (code: string, category: string, message: string) =>
  JSON.stringify({ code, category, message, details: message, timestamp: 1700000000000 });
