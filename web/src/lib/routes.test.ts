import { describe, expect, it } from 'vitest';
import { isSettingsPath, NAV_ENTRIES, NOT_FOUND_PATH, ROUTES, routeDocuments, routeOfDocument } from './routes';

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

describe('routeDocuments', () => {
  it('writes one document per routed page and the not-found documents', () => {
    expect(routeDocuments()).toEqual(['versions.html', 'bedrock.html', 'setting.html', 'settings.html', '_not-found.html', '404.html']);
  });

  it('maps every document back to a route of the table', () => {
    const paths = new Set(ROUTES.map((r) => r.path));
    for (const document of routeDocuments()) {
      const route = routeOfDocument(`/${document}`);
      expect(paths.has(route) || route === NOT_FOUND_PATH, document).toBe(true);
    }
  });

  it('lists the sidebar entries in table order', () => {
    expect(NAV_ENTRIES.map((e) => [e.id, e.path, e.label])).toEqual([
      ['home', '/', 'HOME'],
      ['versions', '/versions', 'VERSIONS'],
      ['bedrock', '/bedrock', 'BEDROCK'],
    ]);
  });
});
