import { useLanguage } from '../i18n/LanguageProvider';
import { AppIcon } from '../components/AppIcon';

// The phone and TV pages come with their own modules; until then the
// variants show where they will be.
export function PhoneDashboardPlace() {
  const { t } = useLanguage();
  return (
    <div className="start-view" data-view="phone-dashboard">
      <AppIcon size={48} />
      <p className="muted">{t('nav_home')}</p>
    </div>
  );
}

export default function MobileApp() {
  return <PhoneDashboardPlace />;
}
