import { AnimatePresence, motion } from 'framer-motion';
import { Search, Shield, X } from 'lucide-react';
import { useState } from 'react';
import { NavigationColumn } from '../components/NavigationColumn';
import { TitleBar } from '../components/TitleBar';
import { Input } from '../components/Input';
import { Skeleton, SkeletonRows } from '../components/Skeleton';
import type { User } from '../hooks/useAppInit';
import { useLanguage } from '../i18n/LanguageProvider';
import { useOssConfig } from '../providers/OssConfigProvider';
import { invoke } from '../lib/bridge';
import { panelTitles, togglePanel, type PanelName } from '../variants/panels';

// The frame of the main screen. Sidebar, dashboard and panels hold places
// for their own modules.
export function MainScreen({ user }: { user: User | null }) {
  const { t } = useLanguage();
  const { config, buildChatUrl } = useOssConfig();
  const [panel, setPanel] = useState<PanelName>('dashboard');
  const [tab, setTab] = useState<'countries' | 'profiles'>('countries');
  const open = (p: PanelName) => setPanel((cur) => togglePanel(cur, p));
  const showSupport = config?.uiControl?.showSupport !== false;
  const openSupport = () => {
    const url = buildChatUrl();
    if (url) invoke('open_browser', { url }).catch(() => invoke('open_external_url', { url }).catch(() => {}));
  };

  return (
    <div className="main-screen" data-view="app">
      <TitleBar panelOpen={panel !== 'dashboard'} onClosePanel={() => setPanel('dashboard')} />
      <div className="account-alerts" data-testid="account-alerts" />
      <div className="main-body">
        <aside className="sidebar">
          <Input startIcon={<Search size={14} />} endIcon={<kbd>ctrl + F</kbd>} placeholder={t('search_placeholder')} />
          <div className="tabs">
            <button className={tab === 'countries' ? 'active' : ''} onClick={() => setTab('countries')}>
              {t('countries')} <kbd>ctrl + 2</kbd>
            </button>
            <button className={tab === 'profiles' ? 'active' : ''} onClick={() => setTab('profiles')}>
              {t('profiles')} <kbd>ctrl + 3</kbd>
            </button>
          </div>
          <SkeletonRows rows={6} />
        </aside>
        <main className="dashboard" data-testid="dashboard">
          <div className="status-card">
            <Shield size={40} className="status-icon" />
            <div>
              <div className="status-title">{t('unprotected')}</div>
              <div className="muted">{user?.email ?? t('guest')}</div>
            </div>
          </div>
          <Skeleton height={180} />
        </main>
        <NavigationColumn current={panel} onOpen={open} showSupport={showSupport} onSupport={openSupport} />
        <AnimatePresence>
          {panel !== 'dashboard' ? (
            <motion.section
              key={panel}
              className="overlay-panel"
              data-testid={`panel-${panel}`}
              initial={{ opacity: 0, x: 24 }}
              animate={{ opacity: 1, x: 0 }}
              exit={{ opacity: 0, x: 24 }}
              transition={{ duration: 0.18 }}
            >
              <header>
                <h2>{t(panelTitles[panel])}</h2>
                <button className="icon-button" aria-label={t('close')} onClick={() => setPanel('dashboard')}>
                  <X size={16} />
                </button>
              </header>
              <SkeletonRows rows={5} />
            </motion.section>
          ) : null}
        </AnimatePresence>
      </div>
    </div>
  );
}
