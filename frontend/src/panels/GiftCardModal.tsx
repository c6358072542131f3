import * as Dialog from '@radix-ui/react-dialog';
import { Clock, Gift, HardDrive, Wallet, X } from 'lucide-react';
import { Button } from '../components/Button';
import { Input } from '../components/Input';
import type { useGiftCard } from '../hooks/useShopFlow';
import { useLanguage } from '../i18n/LanguageProvider';

export function GiftCardModal({ gift }: { gift: ReturnType<typeof useGiftCard> }) {
  const { t } = useLanguage();
  return (
    <Dialog.Root open={gift.open} onOpenChange={gift.setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="gift-card-dialog" aria-describedby={undefined}>
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">
              <Gift size={16} /> {t('redeem_gift_card')}
            </Dialog.Title>
            <Dialog.Close className="icon-button" aria-label={t('close')}>
              <X size={16} />
            </Dialog.Close>
          </div>
          <p className="muted">{t('gift_card_desc')}</p>
          <ul className="gift-gives muted small">
            <li><Wallet size={12} /> {t('add_balance')}</li>
            <li><Clock size={12} /> {t('extend_time')}</li>
            <li><HardDrive size={12} /> {t('add_traffic')}</li>
          </ul>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void gift.handleRedeemGiftCard();
            }}
            className="signin-form"
          >
            <Input
              data-testid="gift-card-code"
              value={gift.code}
              onChange={(e) => gift.setCode(e.target.value)}
              placeholder={t('enter_gift_card_code')}
              autoFocus
            />
            <Button type="submit" loading={gift.redeeming} disabled={!gift.code.trim()} data-testid="redeem-now">
              {gift.redeeming ? t('redeeming') : t('redeem_now')}
            </Button>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
