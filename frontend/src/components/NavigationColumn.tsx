import { FileText, MessageCircle, Power, Settings, Terminal, Users } from 'lucide-react';
import type { ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import type { PanelName } from '../lib/types';

interface Item {
  key: string;
  label: string;
  icon: ReactNode;
  panel?: PanelName;
  action?: () => void;
}

export function NavigationColumn({
  current,
  onOpen,
  showSupport,
  onSupport,
}: {
  current: PanelName;
  onOpen(panel: PanelName): void;
  showSupport: boolean;
  onSupport(): void;
}) {
  const { t } = useLanguage();
  const items: Item[] = [
    { key: 'rules', label: 'rules', icon: <FileText size={20} />, panel: 'rules' },
    { key: 'kill_switch', label: 'kill_switch', icon: <Power size={20} />, panel: 'connections' },
    ...(showSupport ? [{ key: 'online_support', label: 'online_support', icon: <MessageCircle size={20} />, action: onSupport }] : []),
    { key: 'my_invites', label: 'my_invites', icon: <Users size={20} />, panel: 'invite' },
    { key: 'proxy_tools', label: 'proxy_tools', icon: <Terminal size={20} />, panel: 'proxy-tools' },
  ];
  const button = (item: Item) => (
    <button
      key={item.key}
      className={`nav-item ${item.panel && item.panel === current ? 'active' : ''}`}
      data-testid={`nav-${item.key}`}
      onClick={() => (item.panel ? onOpen(item.panel) : item.action?.())}
    >
      {item.icon}
      <span>{t(item.label)}</span>
    </button>
  );
  return (
    <nav className="nav-column" aria-label="main">
      <div className="nav-top">{items.map(button)}</div>
      <div className="nav-bottom">
        {button({ key: 'settings', label: 'settings', icon: <Settings size={20} />, panel: 'settings' })}
      </div>
    </nav>
  );
}
