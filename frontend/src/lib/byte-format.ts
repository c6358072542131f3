// Sizes in powers of 1,024 with at most two decimals, trailing zeros dropped.
const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function formatBytes(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value) || value === 0) return '0 B';
  let v = Math.abs(value);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  const text = String(Number(v.toFixed(2)));
  return `${value < 0 ? '-' : ''}${text} ${units[i]}`;
}

// A rate in bytes per second: B/s, then KB/s and MB/s with one decimal.
export function formatRate(bytesPerSecond: number): string {
  const v = Number.isFinite(bytesPerSecond) ? Math.max(0, bytesPerSecond) : 0;
  if (v >= 1048576) return `${(v / 1048576).toFixed(1)} MB/s`;
  if (v >= 1024) return `${(v / 1024).toFixed(1)} KB/s`;
  return `${Math.round(v)} B/s`;
}
