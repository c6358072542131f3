import { useLanguage } from '../i18n/LanguageProvider';
import { AppIcon } from '../components/AppIcon';

export default function TVApp() {
  const { t } = useLanguage();
  return (
    <div className="start-view" data-view="tv">
      <AppIcon size={48} />
      <p className="muted">{t('home')}</p>
    </div>
  );
}
