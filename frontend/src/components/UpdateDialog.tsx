import * as Dialog from '@radix-ui/react-dialog';
import { ArrowRight } from 'lucide-react';
import { appConfig } from '../app-config';
import { invoke } from '../lib/bridge';
import { useLanguage } from '../i18n/LanguageProvider';
import type { UpdateOffer } from '../hooks/useStartupNotices';
import { Button } from './Button';

export function UpdateDialog({ offer, onClose }: { offer: UpdateOffer; onClose(): void }) {
  const { t } = useLanguage();
  const openDownload = async () => {
    const url = offer.download!;
    try {
      await invoke('open_external_url', { url });
    } catch {
      if (/^https?:\/\//i.test(url)) window.open(url, '_blank', 'noopener');
    }
    onClose();
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog update-dialog" aria-describedby={undefined}>
          <Dialog.Title className="dialog-title">{t('update_available')}</Dialog.Title>
          <div className="update-versions">
            <span>{appConfig.version}</span>
            <ArrowRight size={16} />
            <strong>{offer.version}</strong>
          </div>
          {offer.notes ? <div className="update-notes">{offer.notes}</div> : null}
          <div className="dialog-actions">
            <Button variant="ghost" onClick={onClose}>{t('later')}</Button>
            {offer.download ? <Button onClick={openDownload}>{t('update')}</Button> : null}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
