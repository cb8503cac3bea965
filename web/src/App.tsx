import { lazy, Suspense, type ReactNode } from 'react';
import { Route, Routes, type Location } from 'react-router';
import { BedrockPage } from './bedrock/BedrockPage';
import { HomePage } from './home/HomePage';
import { AppRestoreProvider } from './lib/restore';
import { ROUTES, type RouteId } from './lib/routes';
import { AppShell } from './shell/AppShell';
import { NotFoundPage } from './shell/NotFoundPage';
import { StartSplash } from './shell/StartSplash';
import { VersionsPage } from './versions/VersionsPage';

// Settings is fetched when first opened, so Home's start carries none of it.
const SettingsPage = lazy(() => import('./settings/SettingsPage'));
const settingsPage = () => (
  <Suspense fallback={null}>
    <SettingsPage />
  </Suspense>
);

// The page of every route in the table; the type keeps the two complete.
const PAGES: Record<RouteId, () => ReactNode> = {
  home: () => <HomePage />,
  versions: () => <VersionsPage />,
  settings: settingsPage,
  'settings-alias': settingsPage,
  bedrock: () => <BedrockPage />,
};

function routes(location: Location) {
  return (
    <Routes location={location}>
      {ROUTES.map((r) => (
        <Route key={r.id} path={r.path} element={PAGES[r.id]()} />
      ))}
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}

export function App() {
  return (
    <AppRestoreProvider animationDelay={300} pollingDelay={500} fullRestoreDelay={1500}>
      <StartSplash />
      <AppShell render={routes} />
    </AppRestoreProvider>
  );
}
