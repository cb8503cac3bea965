import { Route, Routes } from 'react-router';
import { AppShell } from './components/AppShell';

function Page({ name }: { name: string }) {
  return (
    <section className="page" data-page={name}>
      <h1>{name}</h1>
    </section>
  );
}

export function App() {
  return (
    <AppShell>
      <Routes>
        <Route path="/" element={<Page name="Home" />} />
        <Route path="/versions" element={<Page name="Versions" />} />
        <Route path="/setting" element={<Page name="Settings" />} />
        <Route path="/settings" element={<Page name="Settings" />} />
        <Route path="/bedrock" element={<Page name="Bedrock" />} />
        <Route path="*" element={<Page name="Not found" />} />
      </Routes>
    </AppShell>
  );
}
