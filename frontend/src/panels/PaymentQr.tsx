import { QRCodeSVG } from 'qrcode.react';
import { useEffect, useState } from 'react';
import { isWebAddress } from '../lib/safe-url';

// What a checkout's QR answer carries: a picture of the code (an image
// address), or, as the panel's payment plug-ins send it, the payment address
// itself (a https link or an app link), which the page draws as the code the
// buyer's phone scans.
export type QrPayload = 'image' | 'address';

export function qrPayloadKind(data: string): QrPayload {
  if (/^data:image\//i.test(data) || isWebAddress(data)) return 'image';
  return 'address';
}

// The most a code of level M holds (version 40, bytes).
const qrCapacityBytes = 2331;
const fitsQr = (text: string) => new TextEncoder().encode(text).length <= qrCapacityBytes;

export function PaymentQr({ data, label }: { data: unknown; label: string }) {
  const text = typeof data === 'string' ? data.trim() : String(data ?? '');
  // a web address that is no picture (a payment page) is drawn as a code too
  const [notImage, setNotImage] = useState(false);
  useEffect(() => setNotImage(false), [text]);

  if (qrPayloadKind(text) === 'image' && !notImage) {
    return <img className="qr-image" src={text} alt={label} data-testid="payment-qr" data-qr="image" onError={() => setNotImage(true)} />;
  }
  if (text !== '' && fitsQr(text)) {
    return (
      <div className="qr-image qr-code" role="img" aria-label={label} data-testid="payment-qr" data-qr="code">
        <QRCodeSVG value={text} size={184} level="M" bgColor="#ffffff" fgColor="#000000" marginSize={2} />
      </div>
    );
  }
  // too long for a code: the address as text, to copy
  return (
    <p className="code-text" data-testid="payment-qr" data-qr="text">
      {text}
    </p>
  );
}
