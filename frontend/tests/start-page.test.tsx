import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { SuspenseFallback } from '../src/components/SuspenseFallback';

// index.html's start page is painted before the entry script runs; the
// first render then puts the suspense fallback in its place. Both must be
// the same markup, or the window visibly changes at that moment.
describe('the start page in index.html', () => {
  const html = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
  const page = new DOMParser().parseFromString(html, 'text/html');

  it('is the suspense fallback as the first render draws it', () => {
    const root = page.getElementById('root');
    expect(root).not.toBeNull();
    const drawn = document.createElement('div');
    drawn.innerHTML = renderToStaticMarkup(<SuspenseFallback />);
    expect(root!.children).toHaveLength(1);
    expect(root!.firstElementChild!.isEqualNode(drawn.firstElementChild)).toBe(true);
  });
});
