// Sizes, ages and times as the pages show them. Each panel has its own size
// form; they are kept apart on purpose.

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

function scaled(bytes: number): { value: number; unit: (typeof UNITS)[number] } {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return { value, unit: UNITS[unit] };
}

// Start splash: always one decimal ("512.0 B", "1.5 MB").
export function formatSplashBytes(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const { value, unit } = scaled(bytes);
  return `${value.toFixed(1)} ${unit}`;
}

// Install activity: no decimal for bytes or from 100 up, else one.
export function formatActivityBytes(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const { value, unit } = scaled(bytes);
  if (unit === 'B' || value >= 100) return `${Math.round(value)} ${unit}`;
  return `${value.toFixed(1)} ${unit}`;
}

// Launch console: bytes, then KB, then MB for everything from 1 MiB.
export function formatConsoleBytes(bytes: number | null | undefined): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

// "Added ..." text of a library card; installed_at is UNIX seconds as text.
export function ageText(installedAt: string | number | null | undefined, nowMs: number): string {
  const seconds = typeof installedAt === 'number' ? installedAt : installedAt == null || installedAt === '' ? NaN : Number(installedAt);
  if (!Number.isFinite(seconds)) return 'Recently';
  const age = Math.max(0, Math.floor(nowMs / 1000) - seconds);
  if (age < 60) return 'Just now';
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  if (age < 86400) return `${Math.floor(age / 3600)}h ago`;
  return `${Math.floor(age / 86400)}d ago`;
}

const SHORT_TIME: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };

// Short month, day, hour and two-digit minute in the user's locale.
export function shortTimeFromMs(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  return new Date(ms).toLocaleString(undefined, SHORT_TIME);
}

export function shortTimeFromUnixText(seconds: string | number | null | undefined): string {
  const n = typeof seconds === 'number' ? seconds : seconds == null || seconds === '' ? NaN : Number(seconds);
  if (!Number.isFinite(n)) return '';
  return shortTimeFromMs(n * 1000);
}

export function percent(progress: number | null | undefined): number {
  const p = typeof progress === 'number' && Number.isFinite(progress) ? progress : 0;
  return Math.round(Math.min(100, Math.max(0, p * 100)));
}
