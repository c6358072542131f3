import { invoke } from '../lib/bridge';

// The platform VPN service, reached through the shell's vpn plugin.
export const vpn = <T = unknown>(command: string, args?: Record<string, unknown>) => invoke<T>(`plugin:vpn|${command}`, args);

export interface VpnStatus {
  running?: boolean;
  status?: string;
  lastError?: string | null;
}

export interface VpnAnswer {
  success?: boolean;
  message?: string | null;
}

export type PlatformOs = 'android' | 'android-tv' | 'ios' | string;
