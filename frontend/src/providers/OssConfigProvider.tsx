import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { appConfig } from '../app-config';

// The service's site configuration, the reply of init_oss_config.
export interface OssConfig {
  bestApi?: string;
  apiPath?: string;
  crispId?: string;
  inviteCode?: string;
  isEmailVerify?: boolean;
  isInviteForce?: boolean;
  emailWhitelistSuffix?: string[] | string | false;
  appDescription?: string;
  appUrl?: string;
  download?: string;
  notes?: string;
  uiControl?: { showSupport?: boolean; showGiftCard?: boolean };
  version?: unknown;
  [key: string]: unknown;
}

interface OssConfigValue {
  config: OssConfig | null;
  setConfig(config: OssConfig | null): void;
  buildChatUrl(): string;
}

const OssConfigContext = createContext<OssConfigValue | undefined>(undefined);

export function OssConfigProvider({ children, initial = null }: { children: ReactNode; initial?: OssConfig | null }) {
  const [config, setConfigState] = useState<OssConfig | null>(initial);
  const setConfig = useCallback((c: OssConfig | null) => setConfigState(c), []);
  // The chat address itself is built by the support panel's owner; until
  // then the configured identifier (or the build's fallback) is handed on.
  const buildChatUrl = useCallback(
    () => (config?.crispId ? String(config.crispId) : appConfig.supportUrl),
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
