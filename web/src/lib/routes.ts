// Client routes and the documents the build writes for them.

export const NAV_ENTRIES = [
  { id: 'home', path: '/', label: 'HOME' },
  { id: 'versions', path: '/versions', label: 'VERSIONS' },
  { id: 'bedrock', path: '/bedrock', label: 'BEDROCK' },
] as const;

export const SETTINGS_PATH = '/setting';

export function isSettingsPath(path: string): boolean {
  return path === '/setting' || path === '/settings';
}

// The window opens a document ("/index.html", "/versions.html", ...); the
// router works with the route it stands for.
export function routeOfDocument(pathname: string): string {
  if (!pathname.endsWith('.html')) return pathname;
  const stem = pathname.slice(0, -'.html'.length);
  if (stem === '/index' || stem === '') return '/';
  if (stem.endsWith('/index')) return stem.slice(0, -'/index'.length) || '/';
  if (stem === '/404') return '/_not-found';
  return stem;
}
