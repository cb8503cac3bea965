import { describe, expect, it } from 'vitest';
import { ageText, formatActivityBytes, formatConsoleBytes, formatSplashBytes, percent, shortTimeFromUnixText } from './format';

describe('size texts', () => {
  it.each([
    [0, '0 B', '0 B', '0 B'],
    [null, '0 B', '0 B', '0 B'],
    [512, '512.0 B', '512 B', '512 B'],
    [1023, '1023.0 B', '1023 B', '1023 B'],
    [1536, '1.5 KB', '1.5 KB', '1.5 KB'],
    [150 * 1024, '150.0 KB', '150 KB', '150.0 KB'],
    [1_572_864, '1.5 MB', '1.5 MB', '1.5 MB'],
    [3 * 1024 ** 3, '3.0 GB', '3.0 GB', '3072.0 MB'],
    [5 * 1024 ** 4, '5120.0 GB', '5120 GB', '5242880.0 MB'],
  ])('%s bytes: splash %s, activity %s, console %s', (bytes, splash, activity, console) => {
    expect(formatSplashBytes(bytes)).toBe(splash);
    expect(formatActivityBytes(bytes)).toBe(activity);
    expect(formatConsoleBytes(bytes)).toBe(console);
  });
});

describe('ageText', () => {
  const now = 1_700_000_000_000;
  const s = now / 1000;
  it.each([
    ['not a number', 'Recently'],
    ['', 'Recently'],
    [String(s + 500), 'Just now'],
    [String(s - 59), 'Just now'],
    [String(s - 60), '1m ago'],
    [String(s - 3599), '59m ago'],
    [String(s - 3600), '1h ago'],
    [String(s - 86399), '23h ago'],
    [String(s - 86400 * 3), '3d ago'],
  ])('%s -> %s', (installedAt, text) => {
    expect(ageText(installedAt, now)).toBe(text);
  });
});

describe('percent and times', () => {
  it('rounds and clamps progress', () => {
    expect(percent(0.456)).toBe(46);
    expect(percent(1.7)).toBe(100);
    expect(percent(-1)).toBe(0);
    expect(percent(NaN)).toBe(0);
  });
  it('shows nothing for a time that is not a number', () => {
    expect(shortTimeFromUnixText('soon')).toBe('');
    expect(shortTimeFromUnixText('1700000000')).not.toBe('');
  });
});
