// The shapes that screens, hooks and panels share. They live here, importing
// nothing, so that a module that needs one never imports the screen or hook
// that happens to use it too (scripts/import-cycles.mjs refuses the circles
// that would make).

// The signed-in account, as get_user_info and login answer it.
export interface User {
  email?: string;
  uuid?: string;
  plan_name?: string | null;
  transfer_enable?: number;
  upload_traffic?: number;
  download_traffic?: number;
  expired_at?: number | null;
  banned?: boolean;
  [key: string]: unknown;
}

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

// The main screen's views: the dashboard and the overlay panels.
export const panelNames = [
  'dashboard',
  'settings',
  'kill-switch-detail',
  'connections',
  'rules',
  'shop',
  'orders',
  'traffic-log',
  'invite',
  'proxy-tools',
  'notices',
] as const;
export type PanelName = (typeof panelNames)[number];

// What the main screen hands each of its overlay panels.
export interface PanelProps {
  user: User | null;
  onClose(): void;
  onOpen(panel: PanelName): void;
  onLogout?(): void;
  onSupport(): void;
}
