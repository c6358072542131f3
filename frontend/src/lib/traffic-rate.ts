// Rates from byte counters: the growth between two samples divided by the
// time actually measured between them, never by an assumed event interval.
export interface CounterSample {
  upload: number;
  download: number;
  at: number; // milliseconds, monotonic
}

export interface Rates {
  upload: number; // bytes per second
  download: number;
}

export function ratesBetween(previous: CounterSample | undefined, current: CounterSample): Rates {
  if (!previous) return { upload: 0, download: 0 };
  const seconds = (current.at - previous.at) / 1000;
  if (!(seconds > 0)) return { upload: 0, download: 0 };
  return {
    upload: Math.max(0, current.upload - previous.upload) / seconds,
    download: Math.max(0, current.download - previous.download) / seconds,
  };
}

// Keeps the previous sample per key (e.g. per connection id) and answers the
// rates of each new sample; keys not seen before answer 0.
export class RateMeter {
  private samples = new Map<string, CounterSample>();
  constructor(private readonly now: () => number = () => performance.now()) {}

  sample(key: string, upload: number, download: number): Rates {
    const current = { upload, download, at: this.now() };
    const rates = ratesBetween(this.samples.get(key), current);
    this.samples.set(key, current);
    return rates;
  }

  // Drops keys that were not sampled in the latest round.
  retain(keys: Iterable<string>): void {
    const keep = new Set(keys);
    for (const k of this.samples.keys()) if (!keep.has(k)) this.samples.delete(k);
  }
}
