import type { PanelName } from '../lib/types';

// Title keys of the overlay panels, until the panels themselves arrive.
export const panelTitles: Record<Exclude<PanelName, 'dashboard'>, string> = {
  settings: 'settings',
  'kill-switch-detail': 'kill_switch',
  connections: 'connections',
  rules: 'rules_management',
  shop: 'shop_title',
  orders: 'my_orders',
  'traffic-log': 'traffic_log',
  invite: 'invite_title',
  'proxy-tools': 'proxy_tools_title',
  notices: 'notices',
};

// Choosing the panel that is already open returns to the dashboard.
export function togglePanel(current: PanelName, chosen: PanelName): PanelName {
  return current === chosen ? 'dashboard' : chosen;
}
