import type { User } from '../lib/types';

export interface PairingInfo {
  code: string;
  port: number;
  addresses: string[];
  validSeconds: number;
  paired?: boolean;
  token?: string | null;
  email?: string | null;
}

// The link the phone scans: pexoraapp://pair?ip=…&port=…&code=…
export function pairingLink(info: Pick<PairingInfo, 'addresses' | 'port' | 'code'>): string {
  const q = new URLSearchParams({ ip: info.addresses?.[0] ?? 'unknown', port: String(info.port), code: String(info.code) });
  return `pexoraapp://pair?${q.toString()}`;
}

// The user record the TV builds from a pairing when it has no session.
export function userFromPairing(email: string, token: string): User {
  return {
    email,
    uuid: token,
    subscribe_token: token,
    transfer_enable: 0,
    upload_traffic: 0,
    download_traffic: 0,
    expired_at: null,
    plan_id: null,
    subscribe_url: null,
    reset_day: null,
    plan_name: null,
    commission_balance: null,
    balance: null,
    banned: false,
  };
}
