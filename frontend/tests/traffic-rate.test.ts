import { describe, expect, it } from 'vitest';
import { RateMeter, ratesBetween } from '../src/lib/traffic-rate';

describe('traffic rates', () => {
  it('divides the growth by the measured time, whatever the event interval', () => {
    expect(ratesBetween({ upload: 0, download: 0, at: 0 }, { upload: 1000, download: 4000, at: 1000 })).toEqual({ upload: 1000, download: 4000 });
    // events 2 s apart: half the growth per second, not the growth times 2
    expect(ratesBetween({ upload: 0, download: 0, at: 0 }, { upload: 1000, download: 4000, at: 2000 })).toEqual({ upload: 500, download: 2000 });
  });

  it('answers 0 for a first sample, a shrinking counter and no elapsed time', () => {
    expect(ratesBetween(undefined, { upload: 9, download: 9, at: 5 })).toEqual({ upload: 0, download: 0 });
    expect(ratesBetween({ upload: 10, download: 10, at: 0 }, { upload: 5, download: 20, at: 1000 })).toEqual({ upload: 0, download: 10 });
    expect(ratesBetween({ upload: 0, download: 0, at: 7 }, { upload: 5, download: 5, at: 7 })).toEqual({ upload: 0, download: 0 });
  });

  it('keeps one sample per connection and forgets those gone', () => {
    let now = 0;
    const meter = new RateMeter(() => now);
    expect(meter.sample('a', 100, 100)).toEqual({ upload: 0, download: 0 });
    now = 500;
    expect(meter.sample('a', 200, 600)).toEqual({ upload: 200, download: 1000 });
    meter.retain([]);
    now = 1000;
    expect(meter.sample('a', 300, 700)).toEqual({ upload: 0, download: 0 });
  });
});
