import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { buildChatUrl as chatUrlFor, supportFallbackUrl } from '../lib/openSupport';
import type { OssConfig } from '../lib/types';

interface OssConfigValue {
  config: OssConfig | null;
  setConfig(config: OssConfig | null): void;
  // The support chat's address for the user, or the support address when
  // the site names no chat.
  buildChatUrl(user?: { email?: string; uuid?: string } | null): string;
}

const OssConfigContext = createContext<OssConfigValue | undefined>(undefined);

export function OssConfigProvider({ children, initial = null }: { children: ReactNode; initial?: OssConfig | null }) {
  const [config, setConfigState] = useState<OssConfig | null>(initial);
  const setConfig = useCallback((c: OssConfig | null) => setConfigState(c), []);
  const buildChatUrl = useCallback(
    (user?: { email?: string; uuid?: string } | null) => chatUrlFor(config, user) ?? supportFallbackUrl(),
    [config],
  );
  const value = useMemo(() => ({ config, setConfig, buildChatUrl }), [config, setConfig, buildChatUrl]);
  return <OssConfigContext.Provider value={value}>{children}</OssConfigContext.Provider>;
}

export function useOssConfig(): OssConfigValue {
  const ctx = useContext(OssConfigContext);
  if (!ctx) throw new Error('useOssConfig must be used within an OssConfigProvider');
  return ctx;
}
