// Class-name merging and the masking of addresses shown on screen.
export function cn(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(' ');
}

// An IPv4 address keeps its first two parts, an IPv6 address its first two
// groups; any other text is shown as it is, no address as "...".
export function maskIp(ip: string | null | undefined): string {
  if (!ip) return '...';
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(ip)) {
    const [a, b] = ip.split('.');
    return `${a}.${b}.***.***`;
  }
  if (ip.includes(':')) {
    const groups = ip.split(':');
    return `${groups[0]}:${groups[1]}:****:****`;
  }
  return ip;
}

// Hours, minutes and seconds from one hour on, else minutes and seconds.
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}
