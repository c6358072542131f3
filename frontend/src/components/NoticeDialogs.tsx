import * as Dialog from '@radix-ui/react-dialog';
import { X, ArrowRight } from 'lucide-react';
import { appConfig } from '../app-config';
import { invoke } from '../lib/bridge';
import { looksLikeHtml, sanitizeHtml } from '../lib/sanitize';
import { useLanguage } from '../i18n/LanguageProvider';
import type { Notice, UpdateOffer } from '../hooks/useStartupNotices';
import { Button } from './Button';

export function ImportantNoticeDialog({ notice, onClose }: { notice: Notice; onClose(): void }) {
  const { t } = useLanguage();
  const html = looksLikeHtml(notice.content);
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog notice-dialog" aria-describedby={undefined}>
          <div className="notice-strip" />
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">{notice.title}</Dialog.Title>
            <Dialog.Close className="icon-button" aria-label={t('close')}>
              <X size={16} />
            </Dialog.Close>
          </div>
          <div className="notice-content">
            {html ? (
              <div dangerouslySetInnerHTML={{ __html: sanitizeHtml(notice.content) }} />
            ) : (
              <div style={{ whiteSpace: 'pre-line' }}>{notice.content}</div>
            )}
          </div>
          <div className="dialog-actions">
            <Button onClick={onClose}>{t('got_it')}</Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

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
