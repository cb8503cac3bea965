import { Route, Routes, type Location } from 'react-router';
import { HomePage } from './home/HomePage';
import { AppRestoreProvider } from './lib/restore';
import { AppShell } from './shell/AppShell';
import { NotFoundPage } from './shell/NotFoundPage';
import { StartSplash } from './shell/StartSplash';
import { VersionsPage } from './versions/VersionsPage';

// Settings and Bedrock have their own pages; until they are in, their
// routes show the page frame with its title only.
function PendingPage({ name, title }: { name: string; title: string }) {
  return (
    <section className="page pending-page" data-page={name}>
      <h1>{title}</h1>
    </section>
  );
}

function routes(location: Location) {
  return (
    <Routes location={location}>
      <Route path="/" element={<HomePage />} />
      <Route path="/versions" element={<VersionsPage />} />
      <Route path="/setting" element={<PendingPage name="settings" title="Settings" />} />
      <Route path="/settings" element={<PendingPage name="settings" title="Settings" />} />
      <Route path="/bedrock" element={<PendingPage name="bedrock" title="Bedrock" />} />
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
