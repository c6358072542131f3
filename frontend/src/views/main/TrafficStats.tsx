import { useLanguage } from '../../i18n/LanguageProvider';

export type Mode = 'all' | 'proxy';

// Rates in KB/s.
export interface Figures {
  upload: number;
  download: number;
}

// The figures above the traffic chart: the mode (all traffic or the proxied
// connections only), with its switch, and the current rates.
export function TrafficStats({ mode, figures, onSwitchMode }: { mode: Mode; figures: Figures; onSwitchMode(): void }) {
  const { t } = useLanguage();
  return (
    <div className="traffic-stats">
      <span>{t('realtime_traffic')}</span>
      <button className="chip" title={t(mode === 'all' ? 'switch_to_proxy_traffic' : 'switch_to_all_traffic')} onClick={onSwitchMode} data-testid="traffic-mode">
        {t(mode === 'all' ? 'traffic_mode_all' : 'traffic_mode_proxy')}
      </button>
      <span className="traffic-down" data-testid="traffic-down">
        ↓ {Math.round(figures.download)} KB/s
      </span>
      <span className="traffic-up" data-testid="traffic-up">
        ↑ {Math.round(figures.upload)} KB/s
      </span>
    </div>
  );
}
