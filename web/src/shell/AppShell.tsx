// The frame every page runs in: sidebar, title bar, page curtain, leave
// dialog and the frame-wide behaviour.
import { Menu, Settings } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate, type Location } from 'react-router';
import { AccountPanel } from '../account/AccountPanel';
import { InstallActivityCenter } from '../activity/InstallActivityCenter';
import { currentWindow } from '../lib/bridge';
import { getSettingsLeaveGuard, requestPageTransition } from '../lib/events';
import { useLauncherMeta } from '../lib/launcherMeta';
import { useAppRestoreContext } from '../lib/restore';
import { SETTINGS_PATH, isSettingsPath } from '../lib/routes';
import { useAppIdle, useAppVisibility, usePrefersReducedMotion } from '../lib/visibility';
import { NetworkStatusPill } from './NetworkStatusPill';
import { PhoneControllerPanel } from '../controller/PhoneControllerPanel';
import { PageCurtain } from './PageCurtain';
import { SettingsLeaveDialog, type BusyAction } from './SettingsLeaveDialog';
import { Sidebar } from './Sidebar';
import { useDiscordNotice } from './useDiscordNotice';
import { WindowControls } from './WindowControls';

const NARROW_QUERY = '(max-width: 1023.98px)';
type LeaveTarget = { path: string } | typeof CLOSE_WINDOW;
const CLOSE_WINDOW = 'close-window';
// A window operation that fails leaves the window as it is.
const ignoreWindowFailure = () => {};
const SIDEBAR_SPRING = { type: 'spring', stiffness: 300, damping: 34, mass: 0.9 } as const;

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW_QUERY).matches);
  useEffect(() => {
    const query = window.matchMedia(NARROW_QUERY);
    const onChange = () => setNarrow(query.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return narrow;
}

function useRootAttributes(collapsed: boolean) {
  const visibility = useAppVisibility();
  const idle = useAppIdle();
  const restore = useAppRestoreContext();
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute('data-sidebar-collapsed', String(collapsed));
  }, [collapsed]);
  useEffect(() => () => document.documentElement.removeAttribute('data-sidebar-collapsed'), []);
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute('data-app-visible', String(visibility.appVisible));
    root.setAttribute('data-app-idle', String(idle));
    root.setAttribute('data-app-restoring', String(restore.isRestoring));
    root.setAttribute('data-app-animations-enabled', String(restore.animationsEnabled));
    root.setAttribute('data-app-polling-enabled', String(restore.pollingEnabled));
    root.setAttribute('data-app-fully-restored', String(restore.fullyRestored));
  }, [visibility.appVisible, idle, restore]);
}

export function AppShell({ render }: { render: (location: Location) => ReactNode }) {
  const location = useLocation();
  const navigate = useNavigate();
  const path = location.pathname;
  const narrow = useNarrow();
  const reduced = usePrefersReducedMotion();
  const visible = useAppVisibility().appVisible;
  const idle = useAppIdle();
  const restore = useAppRestoreContext();
  const motionAllowed = visible && !idle && !reduced && restore.animationsEnabled;

  const meta = useLauncherMeta();
  const [collapsed, setCollapsed] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [leaveOpen, setLeaveOpen] = useState(false);
  // Where the user was going when the leave dialog opened: a page, or out
  // of the launcher through the title bar's close button.
  const [leaveTarget, setLeaveTarget] = useState<LeaveTarget | null>(null);
  const [busy, setBusy] = useState<BusyAction>(null);
  const mainRef = useRef<HTMLElement>(null);
  const firstPath = useRef(true);

  useRootAttributes(collapsed);
  useDiscordNotice(navigate);

  const go = (target: string) => {
    if (!requestPageTransition(target)) navigate(target);
  };

  // Context menu off everywhere; Escape closes the drawer.
  useEffect(() => {
    const noMenu = (event: Event) => event.preventDefault();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setDrawerOpen(false);
    };
    window.addEventListener('contextmenu', noMenu, true);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('contextmenu', noMenu, true);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  useEffect(() => {
    setDrawerOpen(false);
    if (firstPath.current) {
      firstPath.current = false;
      return;
    }
    mainRef.current?.scrollTo({ top: 0 });
  }, [path]);

  const onNavigate = (target: string) => {
    if (target === path) {
      setDrawerOpen(false);
      return;
    }
    if (path === SETTINGS_PATH && getSettingsLeaveGuard()) {
      setLeaveTarget({ path: target });
      setLeaveOpen(true);
      return;
    }
    go(target);
    setDrawerOpen(false);
  };

  const closeWindow = () => {
    if (path === SETTINGS_PATH && getSettingsLeaveGuard()) {
      setLeaveTarget(CLOSE_WINDOW);
      setLeaveOpen(true);
      return;
    }
    currentWindow()?.close().catch(ignoreWindowFailure);
  };

  const runLeave = async (action: 'save' | 'undo') => {
    const guard = getSettingsLeaveGuard();
    if (!leaveTarget || !guard) {
      setLeaveOpen(false);
      return;
    }
    setBusy(action);
    try {
      const ok = await (action === 'save' ? guard.save() : guard.undo());
      if (ok) {
        setLeaveOpen(false);
        if (leaveTarget === CLOSE_WINDOW) currentWindow()?.close().catch(ignoreWindowFailure);
        else go(leaveTarget.path);
      }
    } catch {
      // The page reports its own failure; the dialog stays open.
    } finally {
      setBusy(null);
    }
  };

  const settingsOpen = isSettingsPath(path);

  return (
    <div className={`app-frame ${settingsOpen ? 'on-settings' : ''}`}>
      {!narrow && (
        <motion.aside className="sidebar" initial={false} animate={{ width: collapsed ? 80 : 280 }} transition={reduced ? { duration: 0 } : SIDEBAR_SPRING}>
          <Sidebar
            meta={meta}
            path={path}
            collapsed={collapsed}
            inDrawer={false}
            motionAllowed={motionAllowed}
            onNavigate={onNavigate}
            onToggle={() => setCollapsed((c) => !c)}
          />
        </motion.aside>
      )}
      <AnimatePresence>
        {narrow && drawerOpen && (
          <motion.div className="drawer-layer" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
            <button type="button" className="drawer-backdrop" aria-label="Close navigation" onClick={() => setDrawerOpen(false)} />
            <motion.aside
              className="sidebar drawer"
              initial={{ x: '-100%' }}
              animate={{ x: 0 }}
              exit={{ x: '-100%' }}
              transition={reduced ? { duration: 0 } : SIDEBAR_SPRING}
            >
              <Sidebar
                meta={meta}
                path={path}
                collapsed={false}
                inDrawer
                motionAllowed={motionAllowed}
                onNavigate={onNavigate}
                onToggle={() => setDrawerOpen(false)}
              />
            </motion.aside>
          </motion.div>
        )}
      </AnimatePresence>
      <div className="main-column">
        <header className="title-bar" data-velmora-drag-region="true">
          <div className="title-left" data-velmora-drag-region="false">
            {narrow && (
              <button type="button" className="icon-btn" aria-label="Open navigation" onClick={() => setDrawerOpen(true)}>
                <Menu size={18} />
              </button>
            )}
            <AccountPanel />
          </div>
          <div className="title-spacer" />
          <div className="title-right" data-velmora-drag-region="false">
            <NetworkStatusPill />
            <PhoneControllerPanel />
            <button
              type="button"
              className="icon-btn title-btn"
              aria-label="Open settings"
              title="Settings"
              disabled={settingsOpen}
              onClick={() => go(SETTINGS_PATH)}
            >
              <Settings size={17} />
            </button>
            <InstallActivityCenter />
          </div>
          <WindowControls onClose={closeWindow} />
        </header>
        <main className="content" ref={mainRef}>
          <PageCurtain mainRef={mainRef} render={render} />
        </main>
      </div>
      <SettingsLeaveDialog
        open={leaveOpen}
        busy={busy}
        onSave={() => void runLeave('save')}
        onUndo={() => void runLeave('undo')}
        onStay={() => {
          if (busy === null) setLeaveOpen(false);
        }}
      />
    </div>
  );
}
