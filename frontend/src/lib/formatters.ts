// Display forms of the panel's numbers: amounts arrive in cents, traffic in
// bytes (records) or GB (plans).

export function yuan(cents: number | null | undefined): string {
  const value = typeof cents === 'number' && Number.isFinite(cents) ? cents : 0;
  return `¥${(value / 100).toFixed(2)}`;
}

const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// "0 B" for 0 or a non-finite value; powers of 1,024, at most two decimals,
// trailing zeros dropped.
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes === 0) return '0 B';
  let value = Math.abs(bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = String(Number(value.toFixed(2)));
  return `${bytes < 0 ? '-' : ''}${text} ${units[unit]}`;
}

// A plan's traffic: GB, or TB with two decimals from 1,024 GB on.
export function formatPlanTraffic(gb: number | null | undefined): string {
  const value = typeof gb === 'number' && Number.isFinite(gb) ? gb : 0;
  return value >= 1024 ? `${(value / 1024).toFixed(2)} TB` : `${value} GB`;
}

export function localDateTime(unixSeconds: number | null | undefined): string {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds) || unixSeconds <= 0) return '-';
  return new Date(unixSeconds * 1000).toLocaleString();
}

export function localDate(unixSeconds: number | null | undefined): string {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds) || unixSeconds <= 0) return '-';
  return new Date(unixSeconds * 1000).toLocaleDateString();
}
