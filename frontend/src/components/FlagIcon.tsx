import { Globe } from 'lucide-react';
import { useState } from 'react';

// A round country flag from /flags/; a globe on a muted disc when there is
// no code, the code is "OTHER" or the image does not load.
export function FlagIcon({ code, size = 20 }: { code?: string | null; size?: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  const c = (code ?? '').trim();
  if (!c || c.toUpperCase() === 'OTHER' || failed === c || !/^[A-Za-z]{2}$/.test(c)) {
    return (
      <span className="flag-icon flag-fallback" style={{ width: size, height: size }} data-flag="globe">
        <Globe size={Math.round(size * 0.6)} />
      </span>
    );
  }
  return (
    <img
      className="flag-icon"
      src={`/flags/${c.toLowerCase()}.svg`}
      width={size}
      height={size}
      loading="lazy"
      alt=""
      data-flag={c.toLowerCase()}
      onError={() => setFailed(c)}
    />
  );
}
