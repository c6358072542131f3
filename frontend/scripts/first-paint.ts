import type { Plugin } from 'vite';
import { DEFAULT_THEME_INDEX, themes } from '../src/theme/themes';

// The stored theme's background, set on the document element before the
// body is parsed: the page's first frame already has the colour the entry
// module applies later, whatever the theme (the inline style paints with it).
// It reads the index by the same rule as the theme provider.
// The key the theme provider stores the index under.
export const themeIndexKey = 'Trovadex-theme-index';

export function firstPaintScript(key: string = themeIndexKey): string {
  const backgrounds = JSON.stringify(themes.map((t) => t.colors.background));
  return (
    `(function(){var b=${backgrounds},i=${DEFAULT_THEME_INDEX};` +
    `try{var s=localStorage.getItem(${JSON.stringify(key)});` +
    `if(s!==null&&/^\\s*\\d+\\s*$/.test(s)&&Number(s)<b.length)i=Number(s)}catch(e){}` +
    `document.documentElement.style.setProperty('--background',b[i])})();`
  );
}

// The longest a page that is not drawn (a window that starts hidden gets no
// frames) waits before its entry module starts.
export const entryStartLimitMs = 100;

// A module script the parser finds loaded runs before the page's first frame,
// so the start page would only show once the whole entry bundle has run. The
// built page starts its entry module from the frame after the first one, or
// after entryStartLimitMs when no frame comes. No preload: the shell's web
// view keeps no memory cache, so a preloaded module is fetched twice.
export function deferEntryModule(html: string): string {
  const entry = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/;
  const found = entry.exec(html);
  if (!found) return html;
  const src = JSON.stringify(found[1]);
  const start =
    `(function(){var done=false;function go(){if(done)return;done=true;` +
    `var s=document.createElement('script');s.type='module';s.crossOrigin='';s.src=${src};` +
    `document.head.appendChild(s)}` +
    `requestAnimationFrame(function(){setTimeout(go,0)});setTimeout(go,${entryStartLimitMs})})();`;
  return html.replace(entry, '').replace('</body>', `  <script>${start}</script>\n  </body>`);
}

export function firstPaint(key: string = themeIndexKey): Plugin[] {
  return [
    {
      name: 'trovadex-first-paint',
      // Right after the title: before the inline style and the style sheet,
      // after the character set.
      transformIndexHtml(html) {
        return html.replace('</title>', `</title>\n    <script>${firstPaintScript(key)}</script>`);
      },
    },
    {
      name: 'trovadex-entry-after-first-frame',
      apply: 'build',
      // After the build has put the entry's script tag in.
      transformIndexHtml: { order: 'post', handler: deferEntryModule },
    },
  ];
}
