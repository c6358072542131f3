import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SuspenseFallback } from '../src/components/SuspenseFallback';
import { releaseStartPage, startPageLimitMs } from '../src/lib/start-page';

// index.html's start page is painted before the entry script runs; the
// first render then draws the suspense fallback under it. Both must be the
// same markup, or the window visibly changes at that moment.
describe('the start page in index.html', () => {
  const html = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
  const page = new DOMParser().parseFromString(html, 'text/html');

  it('is the suspense fallback as the first render draws it, beside an empty root', () => {
    const start = page.getElementById('start-page');
    expect(start).not.toBeNull();
    expect(page.getElementById('root')?.childElementCount).toBe(0);
    const drawn = document.createElement('div');
    drawn.innerHTML = renderToStaticMarkup(<SuspenseFallback />);
    expect(start!.children).toHaveLength(1);
    expect(start!.firstElementChild!.isEqualNode(drawn.firstElementChild)).toBe(true);
  });
});

describe('the start page leaves once the first render is drawn', () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  function world() {
    document.body.innerHTML =
      '<div id="root"></div><div id="start-page"><div class="suspense-fallback"><img src="/app-icon.png"></div></div>';
    const loaded = new Set<HTMLImageElement>();
    vi.useFakeTimers();
    releaseStartPage(document, (img) => loaded.has(img));
    const root = document.getElementById('root')!;
    return {
      render(markup: string) {
        root.innerHTML = markup;
      },
      load() {
        root.querySelectorAll('img').forEach((img) => loaded.add(img));
      },
      shown: () => document.getElementById('start-page') !== null,
    };
  }

  it('stays while the root is empty and while its images load, then goes', () => {
    const w = world();
    vi.advanceTimersByTime(200);
    expect(w.shown()).toBe(true);
    w.render('<div class="suspense-fallback"><img src="/app-icon.png"></div>');
    vi.advanceTimersByTime(200);
    expect(w.shown()).toBe(true);
    w.load();
    vi.advanceTimersByTime(20);
    expect(w.shown()).toBe(false);
  });

  it('goes at once after a render without images', () => {
    const w = world();
    w.render('<div data-view="init_error"><h2>failed</h2></div>');
    vi.advanceTimersByTime(20);
    expect(w.shown()).toBe(false);
  });

  it('goes at the limit when the render never comes or its image never loads', () => {
    for (const rendered of [false, true]) {
      const w = world();
      if (rendered) w.render('<img src="/missing.png">');
      vi.advanceTimersByTime(startPageLimitMs - 20);
      expect(w.shown()).toBe(true);
      vi.advanceTimersByTime(40);
      expect(w.shown()).toBe(false);
      vi.useRealTimers();
    }
  });
});
