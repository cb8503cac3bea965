import { useEffect, useState, type ReactNode } from 'react';
import { NavLink, useLocation, useNavigate } from 'react-router';
import { currentWindow, invoke, isInLauncher } from '../lib/bridge';
import { NAV_ENTRIES, SETTINGS_PATH, isSettingsPath } from '../lib/routes';

interface LauncherMeta {
  product_name: string;
  version: string;
}

const DEFAULT_META: LauncherMeta = { product_name: 'Velmora Client', version: 'web-dev' };

function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    currentWindow()
      ?.isMaximized()
      .then(setMaximized)
      .catch(() => {});
  }, []);
  const win = currentWindow();
  if (!win) return null;
  // Failed window operations are ignored: the window simply stays as it is.
  const ignore = () => {};
  return (
    <div className="window-controls" data-velmora-drag-region="false">
      <button type="button" aria-label="Minimize" onClick={() => win.minimize().catch(ignore)}>
        &#x2013;
      </button>
      <button
        type="button"
        aria-label={maximized ? 'Restore' : 'Maximize'}
        onClick={() => {
          const next = !maximized;
          (next ? win.maximize() : win.unmaximize()).then(() => setMaximized(next)).catch(ignore);
        }}
      >
        {maximized ? '\u2750' : '\u25a1'}
      </button>
      <button type="button" aria-label="Close" className="close" onClick={() => win.close().catch(ignore)}>
        &#x2715;
      </button>
    </div>
  );
}

export function AppShell({ children }: { children: ReactNode }) {
  const [meta, setMeta] = useState<LauncherMeta>(DEFAULT_META);
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    if (!isInLauncher()) return;
    invoke<LauncherMeta>('get_launcher_meta')
      .then(setMeta)
      .catch(() => {});
  }, []);

  return (
    <div className="app-frame">
      <aside className="sidebar">
        <div className="brand">{meta.product_name}</div>
        <nav>
          {NAV_ENTRIES.map((entry) => (
            <NavLink key={entry.id} to={entry.path} end className={({ isActive }) => (isActive ? 'active' : undefined)}>
              {entry.label}
            </NavLink>
          ))}
        </nav>
        <footer className="build-footer">
          {meta.product_name} {meta.version}
        </footer>
      </aside>
      <div className="main-column">
        <header className="title-bar" data-velmora-drag-region>
          <div className="title-bar-actions" data-velmora-drag-region="false">
            <button
              type="button"
              aria-label="Open settings"
              disabled={isSettingsPath(location.pathname)}
              onClick={() => navigate(SETTINGS_PATH)}
            >
              Settings
            </button>
          </div>
          <WindowControls />
        </header>
        <main className="content">{children}</main>
      </div>
    </div>
  );
}
