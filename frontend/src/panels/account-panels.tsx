import type { ReactNode } from 'react';
import '../account.css';
import type { PanelName } from '../lib/types';
import { InvitePanel } from './InvitePanel';
import { NoticesPanel } from './NoticesPanel';
import { OrdersPanel } from './OrdersPanel';
import { ShopPanel } from './ShopPanel';
import { TrafficLogPanel } from './TrafficLogPanel';

// The overlay panels of the account area on the desktop; null for the others.
export function accountPanel(panel: PanelName, close: () => void): ReactNode | null {
  switch (panel) {
    case 'shop':
      return <ShopPanel onClose={close} />;
    case 'orders':
      return <OrdersPanel />;
    case 'invite':
      return <InvitePanel />;
    case 'notices':
      return <NoticesPanel />;
    case 'traffic-log':
      return <TrafficLogPanel />;
    default:
      return null;
  }
}
