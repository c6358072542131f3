import type { Transport } from '../src/lib/bridge';

type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// A back end in the page: answers by command name, records every call and
// lets a test emit events.
export class FakeBackend implements Transport {
  readonly kind = 'fake';
  calls: { name: string; args: Record<string, unknown> }[] = [];
  private answers = new Map<string, Answer>();
  private handlers = new Map<string, Set<(p: unknown) => void>>();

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

export const never = () => new Promise<never>(() => {});
export const appError = (code: string, category: string, message: string) =>
  JSON.stringify({ code, category, message, details: message, timestamp: 1700000000000 });
