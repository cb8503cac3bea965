// The library of installed profiles, the catalog panel and the installer.
import { CheckCircle2, Download, FolderInput, FolderOpen, X, Layers, LoaderCircle, Plus, Puzzle, Sparkles, Trash2, TriangleAlert } from 'lucide-react';
import { motion } from 'motion/react';
import { lazy, startTransition, Suspense, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import contentArt from '../assets/content-art.webp';
import {
  deleteInstalledVersion,
  exportInstalledProfile,
  openProfileExportFolder,
  getActiveInstalledVersion,
  getInstallStatus,
  getInstalledVersions,
  getInstalledVersionsState,
  getVersionCatalogOverview,
  importExternalProfile,
  refreshVersionCatalog,
  setActiveInstalledVersion,
  startVersionInstall,
  withDeadline,
} from '../lib/commands';
import { errorText } from '../lib/bridge';
import { fallbackNotice, notice, type Notice } from '../lib/errors';
import { failureWords, type Failure } from '../lib/failure';
import { FailureNotice } from '../lib/FailureNotice';
import { expectShape, isInstallStatus } from '../lib/shapes';
import { useConfirm } from '../lib/ConfirmDialog';
import { ACTIVE_PROFILE_CHANGED_EVENT, INSTALL_ENDED_EVENT, onPageEvent, requestInstallActivityPanel, requestPageTransition } from '../lib/events';
import { ageText } from '../lib/format';
import { MOD_LOADERS, installEnded, isAlreadyInstalled } from './installer';
import { INITIAL_IMPORT, importErrorText, type ImportState } from './profileImport';
import { catalogPollDelay, catalogRetryDelay, installPollDelay } from '../lib/intervals';
import { useLatest, usePoll } from '../lib/poll';
import type { CatalogState, InstallStatus, InstalledVersion } from '../lib/records';
import { sameCatalogState, sameInstallStatus, sameInstalledVersions } from '../lib/sameness';
import { useDocumentVisibility } from '../lib/visibility';
import { useContentManager } from './useContentManager';
import { useInstaller } from './useInstaller';

const VersionInstallerDialog = lazy(() => import('./VersionInstallerDialog'));
const ProfileImportDialog = lazy(() => import('./ProfileImportDialog'));
const ContentManagerDialog = lazy(() => import('./ContentManagerDialog'));

const INITIAL_CATALOG: CatalogState = { overview: null, loading: true, error: null };

export function VersionsPage() {
  const navigate = useNavigate();
  const visible = useDocumentVisibility();
  const [catalog, setCatalog] = useState<CatalogState>(INITIAL_CATALOG);
  // The catalog could not be read or refreshed at all (the backend's own
  // catalog error is in `catalog.error`).
  const [catalogFailure, setCatalogFailure] = useState<Failure | null>(null);
  const [installed, setInstalled] = useState<InstalledVersion[]>([]);
  const [installStatus, setInstallStatus] = useState<InstallStatus | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  // The page's own text, with the backend's words beneath where it gave any.
  const [pageError, setPageNotice] = useState<Notice | null>(null);
  const setPageError = (text: string | null) => setPageNotice(text === null ? null : notice(text));
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [activatingId, setActivatingId] = useState<string | null>(null);
  const [exportingId, setExportingId] = useState<string | null>(null);
  // Where the last export went, shown until dismissed.
  const [exported, setExported] = useState<{ name: string; path: string; openError: Notice | null } | null>(null);
  const [importState, setImportState] = useState<ImportState>(INITIAL_IMPORT);
  const [importMounted, setImportMounted] = useState(false);
  // A finished modpack install is a new profile: the list and the active id reload.
  const content = useContentManager(() => {
    void reloadInstalled();
    void reloadActive();
  });
  const [installerMounted, setInstallerMounted] = useState(false);
  const previousInstallActive = useRef(false);
  // The start of the submitted install was accepted (see installEnded).
  const startAccepted = useRef(false);
  const pollFailures = useRef(0);
  const [startError, setStartError] = useState<Notice | null>(null);
  const installer = useInstaller(setPageError);
  const inst = installer.state;

  const keepCatalog = (next: CatalogState) => setCatalog((held) => (sameCatalogState(held, next) ? held : next));
  const keepInstalled = (next: InstalledVersion[]) => setInstalled((held) => (sameInstalledVersions(held, next) ? held : next));
  const keepStatus = (next: InstallStatus) => setInstallStatus((held) => (sameInstallStatus(held, next) ? held : next));

  const takeDefault = (answer: CatalogState, always: boolean) => {
    const fallback = answer.overview?.default_game_version;
    if (!fallback) return;
    installer.patch((s) => {
      if (always) {
        if (s.gameVersion) return {};
        return { gameVersion: fallback, pendingDefault: fallback, loaderVersion: fallback };
      }
      const change: Partial<typeof s> = {};
      if (!s.gameVersion) {
        change.gameVersion = fallback;
        change.pendingDefault = fallback;
      }
      if (!s.loaderVersion) change.loaderVersion = fallback;
      return change;
    });
  };

  // Start.
  useEffect(() => {
    let alive = true;
    (async () => {
      const [cat, state, status] = await Promise.allSettled([getVersionCatalogOverview(), getInstalledVersionsState(), getInstallStatus()]);
      if (!alive) return;
      if (cat.status === 'fulfilled' && cat.value) {
        keepCatalog(cat.value);
        takeDefault(cat.value, false);
        if (!cat.value.overview && !cat.value.loading) requestCatalogRefresh();
      }
      if (state.status === 'fulfilled' && state.value) {
        keepInstalled(Array.isArray(state.value.versions) ? state.value.versions : []);
        setActiveId(state.value.active?.id ?? null);
      }
      if (status.status === 'fulfilled' && status.value) keepStatus(status.value);
      if (cat.status === 'rejected') {
        setCatalog((held) => (held.loading ? { ...held, loading: false } : held));
        setCatalogFailure(failureWords(cat.reason, 'Could not read the version catalog', 'The launcher'));
      }
      if (cat.status === 'rejected' || state.status === 'rejected' || status.status === 'rejected') {
        setPageError('Could not load version page state.');
      }
    })();
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Catalog poll while it loads, and slowly while it cannot be read: one
  // failed read must not leave the page waiting for good.
  usePoll(
    async (alive) => {
      try {
        const answer = await getVersionCatalogOverview();
        if (!alive() || !answer) return null;
        setCatalogFailure(null);
        keepCatalog(answer);
        takeDefault(answer, true);
        return answer.loading ? catalogPollDelay(visible) : null;
      } catch (error) {
        if (!alive()) return null;
        setCatalog((held) => (held.loading ? { ...held, loading: false } : held));
        setCatalogFailure(failureWords(error, 'Could not read the version catalog', 'The launcher'));
        return catalogRetryDelay(visible);
      }
    },
    catalog.loading || catalogFailure !== null,
    [visible, inst.gameVersion, catalogFailure === null],
    catalogPollDelay(visible),
  );

  // A refresh marks the catalog loading before it answers: the held state
  // follows, so the poll reads the refreshed catalog.
  const requestCatalogRefresh = () => {
    refreshVersionCatalog()
      .then(() => {
        setCatalogFailure(null);
        setCatalog((held) => (held.loading ? held : { ...held, loading: true }));
      })
      .catch((error) => setCatalogFailure(failureWords(error, 'Could not refresh the version catalog', 'Mojang')));
  };
  const catalogProblem: Failure | null =
    catalogFailure ?? (catalog.error && !catalog.loading ? failureWords(catalog.error, 'Could not load the Minecraft versions', 'Mojang') : null);

  const reloadInstalled = async () => {
    try {
      keepInstalled(await getInstalledVersions());
    } catch {
      // The list stays as it was.
    }
  };
  // Only the newest read of the active id counts; a choice made here drops
  // the reads still on their way.
  const activeReads = useLatest();
  const reloadActive = async () => {
    const n = activeReads.next();
    try {
      const active = await getActiveInstalledVersion();
      if (activeReads.isLatest(n)) setActiveId(active?.id ?? null);
    } catch {
      // The mark stays as it was.
    }
  };

  // The active profile as soon as anyone changes it: Home's picker, an
  // install that ended (a first profile becomes the active one), wherever it
  // was started, or a change made while the window was in the background.
  useEffect(() => {
    const offProfile = onPageEvent<InstalledVersion | null>(ACTIVE_PROFILE_CHANGED_EVENT, (profile) => {
      activeReads.drop();
      setActiveId(profile?.id ?? null);
    });
    const offInstall = onPageEvent(INSTALL_ENDED_EVENT, () => {
      void reloadInstalled();
      void reloadActive();
    });
    const onFocus = () => void reloadActive();
    window.addEventListener('focus', onFocus);
    return () => {
      offProfile();
      offInstall();
      window.removeEventListener('focus', onFocus);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Install status poll while an install runs or is being started.
  usePoll(
    async (alive) => {
      const delay = installPollDelay(visible);
      const acceptedBeforePoll = startAccepted.current;
      try {
        const answer = expectShape(await withDeadline(getInstallStatus(), delay * 4), isInstallStatus);
        if (!alive()) return null;
        pollFailures.current = 0;
        keepStatus(answer);
        if (
          installEnded({
            active: answer.active,
            wasActive: previousInstallActive.current,
            submitting: inst.submitting,
            startAcceptedBeforePoll: acceptedBeforePoll,
          })
        ) {
          void reloadInstalled();
          void reloadActive();
          installer.patch({ submitting: false });
          startAccepted.current = false;
        }
        previousInstallActive.current = answer.active;
      } catch (error) {
        if (!alive()) return null;
        // A failed poll is retried; one that keeps failing must not leave the
        // installer busy for good.
        pollFailures.current += 1;
        if (pollFailures.current >= 3 && inst.submitting) {
          installer.patch({ submitting: false });
          startAccepted.current = false;
          setPageError(`Could not follow the version install. ${errorText(error)}`);
        }
      }
      return delay;
    },
    !!installStatus?.active || inst.submitting,
    [installStatus?.active, inst.submitting, visible],
  );

  const selectVersion = async (v: InstalledVersion) => {
    setActivatingId(v.id);
    try {
      await setActiveInstalledVersion(v.id);
      activeReads.drop();
      setActiveId(v.id);
      if (!requestPageTransition('/')) navigate('/');
    } catch (error) {
      setPageNotice(fallbackNotice(error, 'Could not select this version.'));
    } finally {
      setActivatingId(null);
    }
  };
  // Deleting removes the whole profile folder, worlds included: ask first.
  const confirmDelete = useConfirm();
  const remove = async (v: InstalledVersion) => {
    if (!(await confirmDelete.ask(`Delete ${v.display_name || v.id}? Its whole folder is removed, worlds included.`))) return;
    setDeletingId(v.id);
    try {
      await deleteInstalledVersion(v.id);
      await Promise.all([reloadInstalled(), reloadActive()]);
    } catch (error) {
      setPageNotice(fallbackNotice(error, 'Could not delete installed version.'));
    } finally {
      setDeletingId(null);
    }
  };
  const exportProfile = async (v: InstalledVersion) => {
    setPageError(null);
    setExportingId(v.id);
    try {
      const answer = await exportInstalledProfile(v.id);
      if (answer?.path) setExported({ name: v.display_name || v.id, path: answer.path, openError: null });
    } catch (error) {
      setPageNotice(fallbackNotice(error, 'Could not export this profile.'));
    } finally {
      setExportingId(null);
    }
  };

  const importProfile = async (path: string) => {
    setImportState((s) => ({ ...s, importing: true, error: null }));
    try {
      const imported = await importExternalProfile(path);
      setImportState((s) => ({ ...s, imported }));
      await Promise.all([reloadInstalled(), reloadActive()]);
    } catch (error) {
      setImportState((s) => ({ ...s, error: importErrorText(error) }));
    } finally {
      setImportState((s) => ({ ...s, importing: false }));
    }
  };

  const noOverviewLoading = catalog.loading && !catalog.overview;
  const openInstaller = () => {
    setInstallerMounted(true);
    setStartError(null);
    installer.openDialog();
    if (!catalog.overview && !catalog.loading) requestCatalogRefresh();
  };

  const startInstall = async () => {
    if (!inst.gameVersion || !inst.loaderVersion) return;
    installer.patch({ submitting: true });
    startAccepted.current = false;
    pollFailures.current = 0;
    setPageError(null);
    setStartError(null);
    requestInstallActivityPanel('version-install');
    try {
      await startVersionInstall({ game_version: inst.gameVersion, loader_id: inst.loaderId, loader_version: inst.loaderVersion });
      startAccepted.current = true;
      installer.closeDialog();
    } catch (error) {
      installer.patch({ submitting: false });
      const words = fallbackNotice(error, 'Could not start version install.');
      setPageNotice(words);
      // The dialog is still open over the page: say it there too.
      setStartError(words);
    }
  };

  const now = Date.now();
  const overview = catalog.overview;
  const catalogValue = (value: string | null | undefined) => value || (noOverviewLoading ? 'Loading…' : 'Not available');

  return (
    <section className="page versions-page" data-page="versions">
      <header className="versions-header">
        <div className="versions-header-text">
          <p className="eyebrow">
            <Layers size={13} /> Version library
          </p>
          <h1>Minecraft versions</h1>
          <p className="muted">Manage your installed profiles or create a new one with your preferred mod loader.</p>
        </div>
        <div className="versions-header-actions">
          {noOverviewLoading && (
            <span className="loading-chip">
              <LoaderCircle size={13} className="spin" /> Loading catalog
            </span>
          )}
          <button
            type="button"
            className="btn ghost"
            data-testid="open-import"
            onClick={() => {
              setImportState((s) => ({ ...s, error: null }));
              setImportMounted(true);
              startTransition(() => setImportState((s) => ({ ...s, open: true })));
            }}
          >
            <FolderInput size={15} /> Import
          </button>
          <button type="button" className="btn primary" data-testid="open-installer" onClick={openInstaller}>
            <Plus size={16} /> {noOverviewLoading ? 'Open installer' : 'Add version'}
          </button>
        </div>
      </header>

      {pageError && (
        <div className="page-error" role="alert">
          <TriangleAlert size={16} />
          <span className="page-error-text">
            <span data-testid="page-error">{pageError.text}</span>
            {pageError.detail && (
              <span className="page-error-detail" data-testid="page-error-detail">
                {pageError.detail}
              </span>
            )}
          </span>
        </div>
      )}

      <div className="versions-grid">
        <div className="library">
          <div className="library-head">
            <div>
              <p className="eyebrow">Your library</p>
              <h2>Installed versions {installed.length}</h2>
            </div>
            <p className="muted small">Saved on this PC · Select a version to play</p>
          </div>
          {installed.length === 0 ? (
            <div className="library-empty">
              <Sparkles size={26} />
              <strong>No versions installed yet</strong>
              <span className="muted">Add a Minecraft version to start building your library.</span>
            </div>
          ) : (
            <div className="library-list">
              {installed.map((v, i) => {
                const isActive = v.id === activeId;
                return (
                  <motion.article
                    key={v.id}
                    className={`version-card ${isActive ? 'active' : ''}`}
                    data-profile-id={v.id}
                    initial={{ opacity: 0, y: 8 }}
                    animate={{ opacity: 1, y: 0 }}
                    transition={{ delay: Math.min(0.24, i * 0.04) }}
                  >
                    <div className="version-card-icon" data-loader={v.loader_id}>
                      <span>{(v.loader_id || '?').slice(0, 1).toUpperCase()}</span>
                    </div>
                    <div className="version-card-text">
                      <div className="version-card-title">
                        <h3 title={v.display_name}>{v.display_name}</h3>
                        {isActive && (
                          <span className="badge accent">
                            <CheckCircle2 size={12} /> In use
                          </span>
                        )}
                      </div>
                      <div className="version-card-meta">
                        <span>Minecraft {v.game_version}</span>
                        <span>
                          Loader {v.loader_id} {v.loader_version}
                        </span>
                        <span>Added {ageText(v.installed_at, now)}</span>
                      </div>
                    </div>
                    <div className="version-card-actions">
                      <button
                        type="button"
                        className={`btn small ${isActive ? 'subtle' : 'primary'}`}
                        disabled={isActive || activatingId === v.id}
                        onClick={() => void selectVersion(v)}
                      >
                        {activatingId === v.id ? 'Switching…' : isActive ? 'Currently selected' : 'Use version'}
                      </button>
                      {MOD_LOADERS.has(v.loader_id) && (
                        <button type="button" className="btn small ghost" data-testid="open-content-manager" onClick={() => content.openFor(v)}>
                          <Puzzle size={14} /> Mods
                        </button>
                      )}
                      <button
                        type="button"
                        className="icon-btn"
                        aria-label={exportingId === v.id ? 'Exporting version' : 'Export version'}
                        title={exportingId === v.id ? 'Exporting…' : 'Export version'}
                        disabled={exportingId === v.id}
                        onClick={() => void exportProfile(v)}
                      >
                        {exportingId === v.id ? <LoaderCircle size={15} className="spin" /> : <Download size={15} />}
                      </button>
                      <button
                        type="button"
                        className="icon-btn danger"
                        aria-label={deletingId === v.id ? 'Deleting version' : 'Delete version'}
                        title={deletingId === v.id ? 'Deleting…' : 'Delete version'}
                        disabled={deletingId === v.id}
                        onClick={() => void remove(v)}
                      >
                        {deletingId === v.id ? <LoaderCircle size={15} className="spin" /> : <Trash2 size={15} />}
                      </button>
                    </div>
                  </motion.article>
                );
              })}
            </div>
          )}
        </div>

        <aside className="catalog-panel">
          <div className="catalog-art" style={{ backgroundImage: `url(${contentArt})` }}>
            <div className="catalog-art-shade" />
            <div className="catalog-art-text">
              <p className="eyebrow">Minecraft catalog</p>
              <h2>Version information</h2>
            </div>
          </div>
          <dl className="catalog-facts">
            <div>
              <dt>Latest release</dt>
              <dd>{catalogValue(overview?.latest_release)}</dd>
            </div>
            <div>
              <dt>Latest snapshot</dt>
              <dd>{catalogValue(overview?.latest_snapshot)}</dd>
            </div>
          </dl>
          <div className="catalog-loaders">
            <h3>Available mod loaders</h3>
            {overview && Array.isArray(overview.loaders) && overview.loaders.length > 0 ? (
              <div className="chip-row">
                {overview.loaders.map((l) => (
                  <span key={l.id} className="chip">
                    {l.name}
                  </span>
                ))}
              </div>
            ) : (
              <p className="muted small">{catalog.loading ? 'Loading mod loaders…' : 'No mod loader information available.'}</p>
            )}
          </div>
          {catalogProblem && (
            <div className="catalog-failure" data-testid="catalog-error">
              <FailureNotice failure={catalogProblem} onRetry={requestCatalogRefresh} testId="catalog-failure" />
            </div>
          )}
        </aside>
      </div>

      {content.open && (
        <Suspense fallback={null}>
          <ContentManagerDialog m={content} />
        </Suspense>
      )}

      {installerMounted && (
        <Suspense fallback={null}>
          <VersionInstallerDialog
            open={inst.open}
            catalogLoading={catalog.loading || inst.gameVersionsLoading}
            gameVersions={inst.gameVersions}
            loaders={inst.loaders}
            gameVersion={inst.gameVersion}
            loaderId={inst.loaderId}
            loaderVersion={inst.loaderVersion}
            loaderVersions={inst.loaderVersions}
            loadersLoading={inst.loadersLoading}
            loaderVersionsLoading={inst.loaderVersionsLoading}
            alreadyInstalled={isAlreadyInstalled(installed, inst.gameVersion, inst.loaderId, inst.loaderVersion)}
            submitting={inst.submitting}
            startError={startError}
            buildsError={inst.buildsError}
            catalogProblem={catalogProblem}
            onRetryCatalog={requestCatalogRefresh}
            onRetryBuilds={installer.retryBuilds}
            installActive={!!installStatus?.active}
            onClose={installer.closeDialog}
            onGameVersionChange={installer.chooseGameVersion}
            onLoaderChange={installer.chooseLoader}
            onLoaderVersionChange={installer.chooseLoaderVersion}
            onInstall={() => void startInstall()}
          />
        </Suspense>
      )}
      {importMounted && (
        <Suspense fallback={null}>
          <ProfileImportDialog
            open={importState.open}
            importing={importState.importing}
            error={importState.error}
            imported={importState.imported}
            onClose={() => setImportState((s) => ({ ...s, open: false }))}
            onImport={(path) => void importProfile(path)}
          />
        </Suspense>
      )}
      {exported && (
        <div className="export-notice" role="status" data-testid="export-notice">
          <CheckCircle2 size={18} className="export-notice-icon" />
          <div className="export-notice-text">
            <strong title={exported.name}>Exported {exported.name}</strong>
            <span className="export-notice-path" data-testid="export-path" title={exported.path}>
              {exported.path}
            </span>
            {exported.openError && (
              <span className="export-notice-error" role="alert">
                {exported.openError.text} {exported.openError.detail}
              </span>
            )}
          </div>
          <button
            type="button"
            className="btn small"
            data-testid="export-open-folder"
            onClick={() =>
              openProfileExportFolder(exported.path).catch((error) =>
                setExported((e) => (e ? { ...e, openError: notice('Could not open the folder.', error) } : e)),
              )
            }
          >
            <FolderOpen size={14} /> Open folder
          </button>
          <button type="button" className="icon-btn small" aria-label="Dismiss export notice" onClick={() => setExported(null)}>
            <X size={14} />
          </button>
        </div>
      )}
      {confirmDelete.dialog}
    </section>
  );
}
