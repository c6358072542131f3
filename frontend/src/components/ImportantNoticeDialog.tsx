import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { looksLikeHtml, sanitizeHtml } from '../lib/sanitize';
import { useLanguage } from '../i18n/LanguageProvider';
import type { Notice } from '../hooks/useStartupNotices';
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
