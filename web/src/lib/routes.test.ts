import { describe, expect, it } from 'vitest';
import { isSettingsPath, routeOfDocument } from './routes';

describe('routeOfDocument', () => {
  it.each([
    ['/index.html', '/'],
    ['/versions.html', '/versions'],
    ['/setting.html', '/setting'],
    ['/bedrock.html', '/bedrock'],
    ['/_not-found.html', '/_not-found'],
    ['/404.html', '/_not-found'],
    ['/versions/index.html', '/versions'],
    ['/versions', '/versions'],
    ['/', '/'],
  ])('%s -> %s', (document, route) => {
    expect(routeOfDocument(document)).toBe(route);
  });
});

describe('isSettingsPath', () => {
  it('accepts both spellings of the settings route only', () => {
    expect(isSettingsPath('/setting')).toBe(true);
    expect(isSettingsPath('/settings')).toBe(true);
    expect(isSettingsPath('/setting/x')).toBe(false);
  });
});
