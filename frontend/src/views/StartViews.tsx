import { AlertCircle } from 'lucide-react';
import { AppIcon } from '../components/AppIcon';
import { Button } from '../components/Button';
import { CopyLogsButton } from '../components/CopyLogsButton';
import { useLanguage } from '../i18n/LanguageProvider';

export function LoadingView() {
  const { t } = useLanguage();
  return (
    <div className="start-view" data-view="loading">
      <div className="drag-strip drag-region" />
      <AppIcon size={48} className="pulse" />
      <p className="muted">{t('loading')}</p>
    </div>
  );
}

export function InitErrorView({ error, onRetry }: { error: string | null; onRetry(): void }) {
  const { t } = useLanguage();
  return (
    <div className="start-view" data-view="init_error">
      <div className="drag-strip drag-region" />
      <AlertCircle size={48} className="error-icon" />
      <h2>{t('init_failed')}</h2>
      {/* a text key is translated, a plain message shown unchanged */}
      <p className="muted init-error-text" data-testid="init-error">{error ? t(error) : ''}</p>
      <div className="row">
        <Button onClick={onRetry} data-testid="retry">{t('retry')}</Button>
        <CopyLogsButton />
      </div>
    </div>
  );
}
