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

export function firstPaint(key: string = themeIndexKey): Plugin {
  return {
    name: 'trovadex-first-paint',
    // Right after the title: before the inline style and the style sheet,
    // after the character set.
    transformIndexHtml(html) {
      return html.replace('</title>', `</title>\n    <script>${firstPaintScript(key)}</script>`);
    },
  };
}
