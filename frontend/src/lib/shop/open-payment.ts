import { invoke } from '../bridge';
import { logFailure } from '../frontend-logger';
import { isWebAddress } from '../safe-url';

export type PaymentOpener = 'desktop' | 'phone';

// The text key of the failure when the panel's payment address is none the
// page may open.
export const notAWebAddress = 'payment_address_invalid';

// A payment page in the in-app browser on the desktop (the system browser
// when that fails), in the system browser on phones. Only http and https
// addresses are opened; anything else the panel sends is refused. Fails with
// the reason when no browser could show the page.
export async function openPaymentPage(url: unknown, how: PaymentOpener): Promise<void> {
  if (!isWebAddress(url)) throw new Error(notAWebAddress);
  if (how === 'desktop') {
    try {
      await invoke('open_browser', { url });
      return;
    } catch (e) {
      // the system browser instead
      logFailure('open_browser for the payment page', e);
    }
  }
  await openInSystemBrowser(url);
}

// A QR answer's data on a phone: a web address or the address of a payment
// app (Alipay, WeChat) goes to the system, which hands it to the app; an
// image or anything else stays on the page.
const phoneQrPrefixes = ['http://', 'https://', 'alipay://', 'weixin://'];

export function isPhoneQrAddress(data: unknown): data is string {
  return typeof data === 'string' && phoneQrPrefixes.some((p) => data.startsWith(p));
}

// Whether the data went to the system; fails when the system refused it.
export async function openPhoneQr(data: unknown): Promise<boolean> {
  if (!isPhoneQrAddress(data)) return false;
  if (!isWebAddress(data) && !/^(alipay|weixin):\/\/\S+$/.test(data)) return false;
  await invoke('open_external_url', { url: data });
  return true;
}

export async function openInSystemBrowser(url: unknown): Promise<void> {
  if (!isWebAddress(url)) throw new Error(notAWebAddress);
  await invoke('open_external_url', { url });
}
