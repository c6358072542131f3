import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { setTransport } from '../src/lib/bridge';
import { OssConfigProvider } from '../src/providers/OssConfigProvider';
import type { OssConfig } from '../src/lib/types';
import { ToastProvider } from '../src/providers/ToastProvider';
import type { FakeBackend } from './fake-transport';

// A panel or form inside the providers every page has, against a fake back end.
export function renderWith(backend: FakeBackend, node: ReactNode, config: OssConfig | null = { bestApi: 'https://api.test' }) {
  setTransport(backend);
  localStorage.setItem('Trovadex-language', 'en');
  return render(
    <LanguageProvider>
      <OssConfigProvider initial={config}>
        <ToastProvider defaultDuration={0}>{node}</ToastProvider>
      </OssConfigProvider>
    </LanguageProvider>,
  );
}

export const toastTexts = () => [...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.textContent ?? '');
