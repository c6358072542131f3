import { invoke } from '../bridge';
import { frontendLogger } from '../frontend-logger';
import { isWebAddress } from '../safe-url';

export type PaymentOpener = 'desktop' | 'phone';

// A payment page in the in-app browser on the desktop (the system browser
// when that fails), in the system browser on phones. Only http and https
// addresses are opened; anything else the panel sends is left alone.
export async function openPaymentPage(url: unknown, how: PaymentOpener): Promise<boolean> {
  if (!isWebAddress(url)) {
    frontendLogger.warn('payment page not opened: not an http or https address');
    return false;
  }
  if (how === 'desktop') {
    try {
      await invoke('open_browser', { url });
      return true;
    } catch {
      // the system browser instead
    }
  }
  return openInSystemBrowser(url);
}

// A QR answer's data on a phone: a web address or the address of a payment
// app (Alipay, WeChat) goes to the system, which hands it to the app; an
// image or anything else stays on the page.
const phoneQrPrefixes = ['http://', 'https://', 'alipay://', 'weixin://'];

export function isPhoneQrAddress(data: unknown): data is string {
  return typeof data === 'string' && phoneQrPrefixes.some((p) => data.startsWith(p));
}

export async function openPhoneQr(data: unknown): Promise<boolean> {
  if (!isPhoneQrAddress(data)) return false;
  if (!isWebAddress(data) && !/^(alipay|weixin):\/\/\S+$/.test(data)) return false;
  try {
    await invoke('open_external_url', { url: data });
    return true;
  } catch (e) {
    frontendLogger.warn('open_external_url failed:', String(e));
    return false;
  }
}

export async function openInSystemBrowser(url: unknown): Promise<boolean> {
  if (!isWebAddress(url)) return false;
  try {
    await invoke('open_external_url', { url });
    return true;
  } catch (e) {
    frontendLogger.warn('open_external_url failed:', String(e));
    return false;
  }
}
