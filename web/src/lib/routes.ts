// The one route table: the app router, the sidebar and the build's
// per-route documents all read it, so a page added here is routed, listed
// (when it is a sidebar entry) and reloadable. Plain data only: the Vite
// build reads this file too.

export type RouteId = 'home' | 'versions' | 'settings' | 'settings-alias' | 'bedrock';

export interface RouteEntry {
  id: RouteId;
  path: string;
  // The sidebar's label; entries without one are reached elsewhere.
  nav?: string;
}

export const ROUTES: readonly RouteEntry[] = [
  { id: 'home', path: '/', nav: 'HOME' },
  { id: 'versions', path: '/versions', nav: 'VERSIONS' },
  { id: 'bedrock', path: '/bedrock', nav: 'BEDROCK' },
  { id: 'settings', path: '/setting' },
  { id: 'settings-alias', path: '/settings' },
];

export const NOT_FOUND_PATH = '/_not-found';

export const NAV_ENTRIES = ROUTES.flatMap((r) => (r.nav ? [{ id: r.id, path: r.path, label: r.nav }] : []));

export const SETTINGS_PATH = '/setting';

export function isSettingsPath(path: string): boolean {
  return path === '/setting' || path === '/settings';
}

// The documents the build writes beside index.html, one per route and the
// not-found documents; each mounts the same application.
export function routeDocuments(): string[] {
  const pages = ROUTES.filter((r) => r.path !== '/').map((r) => `${r.path.slice(1)}.html`);
  return [...pages, `${NOT_FOUND_PATH.slice(1)}.html`, '404.html'];
}

// The window opens a document ("/index.html", "/versions.html", ...); the
// router works with the route it stands for.
export function routeOfDocument(pathname: string): string {
  if (!pathname.endsWith('.html')) return pathname;
  const stem = pathname.slice(0, -'.html'.length);
  if (stem === '/index' || stem === '') return '/';
  if (stem.endsWith('/index')) return stem.slice(0, -'/index'.length) || '/';
  if (stem === '/404') return NOT_FOUND_PATH;
  return stem;
}
