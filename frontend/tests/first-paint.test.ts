import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferEntryModule, entryStartLimitMs, firstPaintScript, themeIndexKey } from '../scripts/first-paint';
import { storageKeys } from '../src/app-config';
import { storedThemeIndex } from '../src/theme/ThemeProvider';
import { applyTheme, themes } from '../src/theme/themes';

describe('the start page paints the stored theme before any script module', () => {
  afterEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute('style');
  });

  it('reads the key the theme provider stores', () => {
    expect(themeIndexKey).toBe(storageKeys.themeIndex);
  });

  it.each([null, '1', ' 3 ', '0', '19', '20', '-1', '1.5', 'x', '', '007'])(
    'stored %j: the background the provider then applies',
    (stored) => {
      if (stored !== null) localStorage.setItem(themeIndexKey, stored);
      new Function(firstPaintScript())();
      const early = document.documentElement.style.getPropertyValue('--background');
      applyTheme(themes[storedThemeIndex()]);
      expect(early).toBe(document.documentElement.style.getPropertyValue('--background'));
      expect(early).not.toBe('');
    },
  );

  it('falls back to the default theme when storage cannot be read', () => {
    const original = Object.getOwnPropertyDescriptor(window, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', { configurable: true, get: () => { throw new Error('denied'); } });
    try {
      new Function(firstPaintScript())();
    } finally {
      Object.defineProperty(window, 'localStorage', original);
    }
    expect(document.documentElement.style.getPropertyValue('--background')).toBe(themes[15].colors.background);
  });
});

describe('the built page starts its entry module after the start page is drawn', () => {
  // The tag the build writes for the entry, as in its index.html.
  const built =
    '<html><head>\n    <link rel="stylesheet" crossorigin href="/assets/index-a.css">\n' +
    '    <script type="module" crossorigin src="/assets/index-b.js"></script>\n  </head>\n' +
    '  <body>\n    <div id="root"></div>\n  </body>\n</html>';

  function starter(html: string): string {
    const scripts = [...new DOMParser().parseFromString(html, 'text/html').querySelectorAll('script')];
    expect(scripts).toHaveLength(1);
    return scripts[0].textContent ?? '';
  }

  afterEach(() => {
    vi.useRealTimers();
    document.head.querySelectorAll('script[src]').forEach((s) => s.remove());
  });

  it('runs no module script from the markup and keeps the rest of the page', () => {
    const page = new DOMParser().parseFromString(deferEntryModule(built), 'text/html');
    expect(page.querySelector('script[type="module"]')).toBeNull();
    expect(page.querySelector('link[rel="stylesheet"]')?.getAttribute('href')).toBe('/assets/index-a.css');
    expect(page.getElementById('root')).not.toBeNull();
    expect(page.body.lastElementChild?.tagName).toBe('SCRIPT');
  });

  it('leaves a page without the entry tag as it is', () => {
    expect(deferEntryModule('<html><body></body></html>')).toBe('<html><body></body></html>');
  });

  const entries = () => [...document.head.querySelectorAll('script[src]')] as HTMLScriptElement[];

  // Each step: let time pass (ms), or draw a frame; then how many entry
  // scripts the page has.
  type Step = { wait: number } | { frame: true };
  it.each<{ what: string; steps: [Step, number][] }>([
    {
      what: 'a drawn page: right after its first frame',
      steps: [[{ wait: 16 }, 0], [{ frame: true }, 0], [{ wait: 0 }, 1], [{ wait: 1000 }, 1]],
    },
    {
      what: 'a page never drawn: at the limit',
      steps: [[{ wait: entryStartLimitMs - 1 }, 0], [{ wait: 1 }, 1], [{ wait: 1000 }, 1]],
    },
    {
      what: 'a first frame after the limit: at the limit, once',
      steps: [[{ wait: entryStartLimitMs }, 1], [{ frame: true }, 1], [{ wait: 1000 }, 1]],
    },
  ])('$what', ({ steps }) => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    new Function(starter(deferEntryModule(built)))();
    for (const [step, count] of steps) {
      if ('frame' in step) frames.splice(0).forEach((cb) => cb(performance.now()));
      else vi.advanceTimersByTime(step.wait);
      expect(entries()).toHaveLength(count);
    }
    const [entry] = entries();
    expect(entry.type).toBe('module');
    expect(entry.getAttribute('src')).toBe('/assets/index-b.js');
    expect(entry.getAttribute('crossorigin')).toBe('');
  });
});
