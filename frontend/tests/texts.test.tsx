import fs from 'node:fs';
import path from 'node:path';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { storageKeys } from '../src/app-config';
import { LanguageProvider, useLanguage } from '../src/i18n/LanguageProvider';
import { languages, type Language } from '../src/i18n/languages';
import { textGroups, textTable } from '../src/i18n/texts';
import { translate } from '../src/i18n/translate';
import { setTransport } from '../src/lib/bridge';
import { OssConfigProvider } from '../src/providers/OssConfigProvider';
import { ToastProvider } from '../src/providers/ToastProvider';
import { MainScreen } from '../src/views/MainScreen';
import { AuthFormSwitch } from '../src/views/AuthFormSwitch';
import { InitErrorView } from '../src/views/StartViews';
import { FakeBackend } from './fake-transport';

const entries = Object.entries(textTable) as [string, readonly string[]][];

describe('text table', () => {
  it('has 535 keys, each once, each with a text in all ten languages', () => {
    const all = textGroups.flatMap((g) => Object.keys(g));
    expect(new Set(all).size).toBe(all.length);
    expect(all).toHaveLength(544);
    const gaps = entries.flatMap(([key, texts]) =>
      languages.filter((_, i) => typeof texts[i] !== 'string' || texts[i].trim() === '').map((l) => `${key}/${l}`),
    );
    expect(gaps).toEqual([]);
    expect(entries.every(([, texts]) => texts.length === 10)).toBe(true);
  });

  it('keeps keys in snake case and the placeholders in every language', () => {
    expect(entries.filter(([k]) => !/^[a-z][a-z0-9_]*$/.test(k)).map(([k]) => k)).toEqual([]);
    const placeholders: Record<string, string> = {
      pending_orders_hint: '{count}',
      invite_earn_commission: '{rate}',
      order_paid_msg: '{tradeNo}',
    };
    for (const [key, texts] of entries) {
      const expected = placeholders[key];
      for (const text of texts) {
        if (expected) expect(text, key).toContain(expected);
        else expect(text, key).not.toMatch(/\{\w+\}/);
      }
    }
    expect(translate('en', 'pending_orders_hint')).toBe('You have {count} pending order(s)');
    expect(translate('zh-CN', 'order_paid_msg')).toBe('订单 {tradeNo} 已支付');
  });

  it('gives the four fixed words in every language', () => {
    const fixed = { secure_core: 'VLESS', p2p: 'SS', tor: 'Trojan', vpn_ip: 'VPN IP' };
    for (const [key, text] of Object.entries(fixed)) {
      for (const l of languages) expect(translate(l, key)).toBe(text);
    }
  });

  it('has no language left in English by mistake', () => {
    // a language whose text equals English for most keys is an untranslated copy
    for (const [i, l] of languages.entries()) {
      if (l === 'en') continue;
      const same = entries.filter(([, t]) => t[i] === t[0]).length;
      expect(same, l).toBeLessThan(entries.length * 0.2);
    }
  });

  it('shows the key itself for a key that is not in the table', () => {
    expect(translate('de', 'no_such_key')).toBe('no_such_key');
    expect(translate('de', '运行时错误: init_oss_config: not built yet')).toBe('运行时错误: init_oss_config: not built yet');
  });

  it('has every key the page code asks for', () => {
    const srcDir = path.resolve(__dirname, '../src');
    const files: string[] = [];
    const walk = (d: string) => {
      for (const f of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, f.name);
        if (f.isDirectory()) walk(p);
        else if (/\.tsx?$/.test(f.name) && !p.includes(`${path.sep}texts${path.sep}`)) files.push(p);
      }
    };
    walk(srcDir);
    const used = new Set<string>();
    for (const f of files) {
      for (const m of fs.readFileSync(f, 'utf8').matchAll(/\bt\('([a-z0-9_]+)'\)|(?:title|description): '([a-z][a-z0-9_]+)'|label: '([a-z][a-z0-9_]+)', icon/g)) {
        used.add(m[1] ?? m[2] ?? m[3]);
      }
    }
    expect(used.size).toBeGreaterThan(30);
    expect([...used].filter((k) => !(k in textTable))).toEqual([]);
  });
});

// Every text on screen, including placeholders and titles.
function visibleTexts(root: HTMLElement): string[] {
  const texts: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const s = n.textContent?.trim();
    if (s) texts.push(s);
  }
  root.querySelectorAll('[placeholder],[title],[aria-label]').forEach((el) => {
    for (const a of ['placeholder', 'title', 'aria-label']) {
      const v = el.getAttribute(a);
      if (v) texts.push(v);
    }
  });
  return texts;
}

let switchTo: (l: Language) => void = () => {};
function Switcher() {
  switchTo = useLanguage().setLanguage;
  return null;
}

describe('language switch', () => {
  beforeEach(() => {
    localStorage.clear();
    setTransport(new FakeBackend());
  });
  afterEach(() => {
    cleanup();
    setTransport(undefined);
  });

  const screens = {
    'sign-in page': () => <AuthFormSwitch view="login" setView={() => {}} onLoginSuccess={() => {}} />,
    'main screen': () => <MainScreen user={null} />,
    'start failure': () => <InitErrorView error="init_timeout" onRetry={() => {}} />,
  };

  it.each(Object.entries(screens))('changes every visible text of the %s', (_name, Screen) => {
    localStorage.setItem(storageKeys.language, 'en');
    const { container } = render(
      <LanguageProvider>
        <OssConfigProvider initial={{ bestApi: 'https://api.test' }}>
          <ToastProvider>
            <Switcher />
            <Screen />
          </ToastProvider>
        </OssConfigProvider>
      </LanguageProvider>,
    );
    const before = visibleTexts(container);
    const tableTexts = new Set(entries.map(([, t]) => t[0]));
    const fromTable = before.filter((s) => tableTexts.has(s));
    expect(fromTable.length).toBeGreaterThan(2);

    for (const target of ['de', 'jp', 'zh-CN'] as Language[]) {
      act(() => switchTo(target));
      const after = new Set(visibleTexts(container));
      const i = languages.indexOf(target);
      // every English table text on screen whose translation differs is gone
      const stale = entries
        .filter(([, t]) => before.includes(t[0]) && t[i] !== t[0])
        .filter(([, t]) => after.has(t[0]))
        .map(([k]) => k);
      expect(stale, target).toEqual([]);
      // and each of them now shows in the target language (several keys may share an English text)
      for (const shown of fromTable) {
        const candidates = entries.filter(([, t]) => t[0] === shown).map(([, t]) => t[i]);
        expect(candidates.some((c) => after.has(c)), `${shown} -> ${candidates.join(' | ')}`).toBe(true);
      }
      expect(localStorage.getItem(storageKeys.language)).toBe(target);
    }
  });
});
