// Trace lines of the start flow, kept only on phones and TVs.
const lines: string[] = [];

function keeps(ua: string): boolean {
  const s = ua.toLowerCase();
  return s.includes('android') || s.includes('iphone') || s.includes('ipad');
}

export function initLog(line: string, ua: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): void {
  if (!keeps(ua)) return;
  const now = new Date();
  const pad = (n: number) => String(n).padStart(2, '0');
  lines.push(`[${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}] ${line}`);
  if (lines.length > 100) lines.splice(0, lines.length - 50);
  window.dispatchEvent(new CustomEvent('init-log', { detail: [...lines] }));
}

export function initLogLines(): readonly string[] {
  return lines;
}
