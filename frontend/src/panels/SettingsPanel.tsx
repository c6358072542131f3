import { Check, ChevronDown, FolderOpen, LogOut, Moon, Sun } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { languageNames, languages, type Language } from '../i18n/languages';
import { invoke } from '../lib/bridge';
import { formatBytes } from '../lib/byte-format';
import { cn } from '../lib/utils';
import { PanelHeader } from '../components/PanelHeader';
import { useOssConfig } from '../providers/OssConfigProvider';
import { useOptionalUiScale } from '../scale/UiScaleProvider';
import { useThemeContext } from '../theme/ThemeProvider';
import type { Theme } from '../theme/themes';
import type { PanelProps, User } from '../lib/types';
import { useFailureToast } from '../hooks/useFailureToast';
import { planNameText, usePlanName } from '../hooks/usePlanName';

const languageFlags: Record<Language, string> = {
  en: '🇬🇧', 'zh-CN': '🇨🇳', 'zh-TW': '🇹🇼', jp: '🇯🇵', nl: '🇳🇱', de: '🇩🇪', fr: '🇫🇷', es: '🇪🇸', pt: '🇵🇹', ru: '🇷🇺',
};

export const scaleChoices = [0.5, 0.65, 0.8, 0.9, 1, 1.1, 1.25];

// The expiry text: never, expired, or the whole days left.
export function expiryText(user: User, t: (k: string) => string, nowMs = Date.now()): string {
  if (user.expired_at === null || user.expired_at === undefined) return t('never_expires');
  const left = Number(user.expired_at) - nowMs / 1000;
  if (left < 0) return t('expired');
  return `${Math.floor(left / 86400)} ${t('days_left')}`;
}

const swatch = (hsl: string) => ({ background: `hsl(${hsl})` });

function ThemeSwatches({ theme }: { theme: Theme }) {
  return (
    <span className="swatches">
      <span className="swatch" style={swatch(theme.colors.background)} />
      <span className="swatch" style={swatch(theme.colors.primary)} />
      <span className="swatch" style={swatch(theme.colors.accent)} />
    </span>
  );
}

export default function SettingsPanel({ user, onClose, onOpen, onLogout, onSupport }: PanelProps) {
  const { t, language, setLanguage } = useLanguage();
  const { theme, themes, themeIndex, setThemeIndex } = useThemeContext();
  const scale = useOptionalUiScale();
  const { config } = useOssConfig();
  const reportFailure = useFailureToast();
  const plan = usePlanName(user);
  const [openList, setOpenList] = useState<'theme' | 'language' | 'scale' | null>(null);
  const toggle = (l: 'theme' | 'language' | 'scale') => setOpenList((c) => (c === l ? null : l));

  const total = Number(user?.transfer_enable ?? 0);
  const used = Number(user?.upload_traffic ?? 0) + Number(user?.download_traffic ?? 0);
  const percent = total > 0 ? Math.min(100, (used / total) * 100) : 0;
  const showSupport = config?.uiControl?.showSupport !== false;

  const services: { id: string; key: string; action(): void }[] = [
    { id: 'shop', key: 'buy_plan', action: () => onOpen('shop') },
    { id: 'traffic-log', key: 'traffic_log', action: () => onOpen('traffic-log') },
    { id: 'orders', key: 'my_orders', action: () => onOpen('orders') },
    ...(showSupport ? [{ id: 'support', key: 'online_support', action: onSupport }] : []),
    { id: 'invite', key: 'my_invites', action: () => onOpen('invite') },
    { id: 'notices', key: 'notices', action: () => onOpen('notices') },
  ];

  const item = (key: string, value: ReactNode, list: 'theme' | 'language' | 'scale') => (
    <button className="settings-item" onClick={() => toggle(list)} data-testid={`setting-${list}`}>
      <span>{t(key)}</span>
      <span className="row muted">
        {value}
        <ChevronDown size={14} className={cn('chevron', openList === list && 'up')} />
      </span>
    </button>
  );

  const scaleText = scale ? (scale.isAuto ? `${t('auto_scale_label')} (${Math.round(scale.scale * 100)}%)` : `${Math.round(scale.scale * 100)}%`) : '';

  return (
    <div className="panel settings-panel">
      <PanelHeader title="settings" onClose={onClose} />
      <div className="panel-body custom-scrollbar">
        <section className="account-card glass-card" data-testid="account-card">
          <div className="account-email">{user?.email ?? t('not_logged_in')}</div>
          <div className="muted" data-testid="account-plan">{planNameText(plan, 'Free')}</div>
          {user ? (
            <>
              <div className="usage-line">
                <span>{t('traffic_usage')}</span>
                <span>
                  {formatBytes(used)} / {formatBytes(total)}
                </span>
              </div>
              <div className="bar">
                <div className="bar-fill" style={{ width: `${percent}%` }} />
              </div>
              <div className="usage-line">
                <span>{t('remaining')}</span>
                <span>{formatBytes(Math.max(0, total - used))}</span>
              </div>
              <div className="usage-line">
                <span>{t('expires_on')}</span>
                <span data-testid="expiry">{expiryText(user, t)}</span>
              </div>
            </>
          ) : null}
        </section>

        <h3 className="section-title">{t('account_services')}</h3>
        <section className="settings-list" data-testid="account-services">
          {services.map((s) => (
            <button key={s.id} className="settings-item" onClick={s.action} data-testid={`service-${s.id}`}>
              <span>{t(s.key)}</span>
            </button>
          ))}
        </section>

        <h3 className="section-title">{t('general')}</h3>
        <section className="settings-list">
          {item(
            'theme_color',
            <>
              {theme.type === 'dark' ? <Moon size={14} /> : <Sun size={14} />}
              <span>{theme.name}</span>
              <span className="swatch" style={swatch(theme.colors.primary)} />
              <span className="swatch" style={swatch(theme.colors.accent)} />
            </>,
            'theme',
          )}
          {openList === 'theme' ? (
            <div className="choice-list" data-testid="theme-list">
              {(['dark', 'light'] as const).map((type) => (
                <div key={type}>
                  <div className="choice-head">{t(type === 'dark' ? 'dark_theme' : 'light_theme')}</div>
                  {themes.map((th, i) =>
                    th.type === type ? (
                      <button
                        key={th.id}
                        className={cn('choice', i === themeIndex && 'current')}
                        onClick={() => {
                          setThemeIndex(i);
                          setOpenList(null);
                        }}
                        data-theme-index={i}
                      >
                        <ThemeSwatches theme={th} />
                        <span>{th.name}</span>
                        {i === themeIndex ? <Check size={14} /> : null}
                      </button>
                    ) : null,
                  )}
                </div>
              ))}
            </div>
          ) : null}
          {item('language', languageNames[language], 'language')}
          {openList === 'language' ? (
            <div className="choice-list" data-testid="language-list">
              {languages.map((l) => (
                <button
                  key={l}
                  className={cn('choice', l === language && 'current')}
                  onClick={() => {
                    setLanguage(l);
                    setOpenList(null);
                  }}
                  data-language={l}
                >
                  <span>{languageFlags[l]}</span>
                  <span>{languageNames[l]}</span>
                  {l === language ? <Check size={14} /> : null}
                </button>
              ))}
            </div>
          ) : null}
          {scale ? item('ui_scale', scaleText, 'scale') : null}
          {scale && openList === 'scale' ? (
            <div className="choice-list" data-testid="scale-list">
              <button
                className={cn('choice', scale.isAuto && 'current')}
                onClick={() => {
                  scale.setAutoScale().catch((e) => reportFailure(e, 'ui_scale_failed'));
                  setOpenList(null);
                }}
              >
                <span>{t('auto_fit')}</span>
              </button>
              {scaleChoices.map((v) => {
                const current = !scale.isAuto && Math.abs(scale.scale - v) <= 0.01;
                return (
                  <button
                    key={v}
                    className={cn('choice', current && 'current')}
                    onClick={() => {
                      scale.setScale(v).catch((e) => reportFailure(e, 'ui_scale_failed'));
                      setOpenList(null);
                    }}
                  >
                    <span>{Math.round(v * 100)}%</span>
                    {current ? <Check size={14} /> : null}
                  </button>
                );
              })}
            </div>
          ) : null}
          <button className="settings-item" onClick={() => invoke('open_cache_dir').catch((e) => reportFailure(e, 'open_folder_failed'))} data-testid="open-cache">
            <span>{t('open_cache')}</span>
            <FolderOpen size={14} />
          </button>
          <button className="settings-item destructive" onClick={() => onLogout?.()} data-testid="service-logout">
            <span>{t('logout')}</span>
            <LogOut size={14} />
          </button>
        </section>
      </div>
    </div>
  );
}
