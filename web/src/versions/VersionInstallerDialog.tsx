// The installer dialog: pick a Minecraft version, a mod loader and a build.
import { Check, ChevronDown, Download, LoaderCircle, Search, Sparkles, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { filterGameVersions, installBlocked, installerStatusLine } from './installer';
import type { Notice } from '../lib/errors';
import { failureWords, type Failure } from '../lib/failure';
import { FailureNotice } from '../lib/FailureNotice';
import type { GameVersionEntry, LoaderSummary, LoaderVersionEntry } from '../lib/records';

export interface VersionInstallerDialogProps {
  open: boolean;
  catalogLoading: boolean;
  gameVersions: GameVersionEntry[];
  loaders: LoaderSummary[];
  gameVersion: string;
  loaderId: string;
  loaderVersion: string;
  loaderVersions: LoaderVersionEntry[];
  loadersLoading: boolean;
  loaderVersionsLoading: boolean;
  alreadyInstalled: boolean;
  submitting: boolean;
  // The last start that was refused, shown in the dialog the user is looking at.
  startError?: Notice | null;
  // Why the chosen loader's builds could not be listed.
  buildsError?: string | null;
  installActive: boolean;
  // The catalog could not be loaded (with a Retry that asks for it again).
  catalogProblem?: Failure | null;
  onRetryCatalog?: () => void;
  onRetryBuilds?: () => void;
  onClose: () => void;
  onGameVersionChange: (id: string) => void;
  onLoaderChange: (id: string) => void;
  onLoaderVersionChange: (id: string) => void;
  onInstall: () => void;
}

export default function VersionInstallerDialog(p: VersionInstallerDialogProps) {
  const [showSnapshots, setShowSnapshots] = useState(false);
  const [buildListOpen, setBuildListOpen] = useState(false);
  const [search, setSearch] = useState('');
  const deferredSearch = useDeferredValue(search);
  const deferredVersions = useDeferredValue(p.gameVersions);
  const buildRef = useRef<HTMLDivElement>(null);

  const shown = useMemo(() => filterGameVersions(deferredVersions, deferredSearch, showSnapshots), [deferredVersions, deferredSearch, showSnapshots]);

  useEffect(() => {
    if (!p.open) {
      setSearch('');
      setBuildListOpen(false);
    }
  }, [p.open]);
  useEffect(() => {
    if (p.loaderVersionsLoading) setBuildListOpen(false);
  }, [p.loaderVersionsLoading]);
  useEffect(() => {
    if (!buildListOpen) return;
    const onDown = (event: MouseEvent) => {
      if (!buildRef.current?.contains(event.target as Node)) setBuildListOpen(false);
    };
    window.addEventListener('mousedown', onDown);
    return () => window.removeEventListener('mousedown', onDown);
  }, [buildListOpen]);

  const loaderName = p.loaders.find((l) => l.id === p.loaderId)?.name;
  const noBuilds = p.loaderId !== 'vanilla' && !p.loaderVersionsLoading && !p.loaderVersion && p.loaderVersions.length === 0;
  // Why the build list is empty: a site that does not have any (404) means
  // there are none; any other failure means they could not be listed.
  const buildsWords =
    noBuilds && p.buildsError
      ? failureWords(p.buildsError, `Could not list the ${loaderName ?? p.loaderId} builds for Minecraft ${p.gameVersion}`, loaderName ?? 'The loader site')
      : null;
  const buildsFailed = !!buildsWords?.retry;
  const flags = {
    submitting: p.submitting,
    installActive: p.installActive,
    catalogLoading: p.catalogLoading,
    loadersLoading: p.loadersLoading,
    loaderVersionsLoading: p.loaderVersionsLoading,
    gameVersion: p.gameVersion,
    loaderVersion: p.loaderVersion,
    alreadyInstalled: p.alreadyInstalled,
    noBuildsOf: noBuilds ? (loaderName ?? p.loaderId) : null,
    buildsFailed,
  };
  const blocked = installBlocked(flags);
  const statusLine = installerStatusLine(flags);
  const selectedBuild = p.loaderVersions.find((b) => b.id === p.loaderVersion);
  const installing = p.submitting || p.installActive;
  const buildLabel = p.loaderVersionsLoading
    ? 'Loading versions...'
    : `${p.loaderVersion || 'Choose a version'}${p.loaderVersion ? (selectedBuild?.stable ? ' (Stable)' : ' (Preview)') : ''}`;

  return createPortal(
    <AnimatePresence>
      {p.open && (
        <motion.div
          className="modal-layer installer-layer"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.2 }}
        >
          <button type="button" className="modal-backdrop" aria-label="Close installer" onClick={p.onClose} />
          <motion.div
            className="installer"
            role="dialog"
            aria-modal="true"
            aria-labelledby="installer-title"
            data-testid="installer-dialog"
            initial={{ opacity: 0, y: 24, scale: 0.96 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: 16, scale: 0.98 }}
            transition={{ type: 'spring', stiffness: 250, damping: 28, mass: 0.95 }}
          >
            <div className="installer-versions">
              <p className="eyebrow"> Choose a Minecraft version</p>
              <label className="search-field">
                <Search size={15} />
                <input type="text" placeholder="Search version..." value={search} onChange={(e) => setSearch(e.target.value)} />
                {search && (
                  <button type="button" className="icon-btn tiny" aria-label="Clear version search" onClick={() => setSearch('')}>
                    <X size={13} />
                  </button>
                )}
              </label>
              <h3 className="list-title">Minecraft versions</h3>
              <div className="version-list" role="listbox" aria-label="Minecraft versions">
                {shown.length === 0 ? (
                  <p className="list-state">
                    {p.catalogLoading ? 'Loading versions...' : search.trim() !== '' ? 'No matching versions' : 'No versions available'}
                  </p>
                ) : (
                  shown.map((v) => (
                    <button
                      key={v.id}
                      type="button"
                      role="option"
                      aria-selected={v.id === p.gameVersion}
                      className={`version-option ${v.id === p.gameVersion ? 'selected' : ''}`}
                      onClick={() => p.onGameVersionChange(v.id)}
                    >
                      <span>{v.id}</span>
                      <span className={`tag ${v.stable ? 'release' : 'snapshot'}`}>{v.stable ? 'Release' : 'Snapshot'}</span>
                    </button>
                  ))
                )}
              </div>
              <label className="switch-row">
                <input type="checkbox" checked={showSnapshots} onChange={(e) => setShowSnapshots(e.target.checked)} />
                <span className="switch" aria-hidden="true" />
                <span>Show snapshots (test versions)</span>
              </label>
            </div>

            <div className="installer-main">
              <header className="installer-head">
                <div>
                  <p className="eyebrow">
                    <Sparkles size={13} /> New Minecraft setup
                  </p>
                  <h2 id="installer-title">Install a version</h2>
                </div>
                <button type="button" className="icon-btn" aria-label="Close installer" onClick={p.onClose}>
                  <X size={17} />
                </button>
              </header>

              <section className="installer-section">
                <p className="section-label"> Choose a mod loader</p>
                <div className="loader-grid">
                  {p.loaders.length === 0 ? (
                    <p className="muted small">{p.loadersLoading ? 'Loading mod loaders...' : 'No mod loaders found.'}</p>
                  ) : (
                    p.loaders.map((l) => (
                      <button
                        key={l.id}
                        type="button"
                        className={`loader-option ${l.id === p.loaderId ? 'selected' : ''}`}
                        data-loader={l.id}
                        onClick={() => p.onLoaderChange(l.id)}
                      >
                        <span className="loader-dot" data-loader={l.id} />
                        {l.name}
                      </button>
                    ))
                  )}
                </div>
              </section>

              <section className="installer-section">
                <p className="section-label"> Mod loader version</p>
                <div className="build-picker" ref={buildRef}>
                  <button
                    type="button"
                    className="build-button"
                    disabled={p.loaderVersionsLoading}
                    onClick={() => setBuildListOpen((o) => !o)}
                    aria-expanded={buildListOpen}
                  >
                    <span>{buildLabel}</span>
                    {p.loaderVersionsLoading ? <LoaderCircle size={14} className="spin" /> : <ChevronDown size={15} />}
                  </button>
                  <AnimatePresence>
                    {buildListOpen && (
                      <motion.div
                        className="build-list"
                        initial={{ opacity: 0, y: -4 }}
                        animate={{ opacity: 1, y: 0 }}
                        exit={{ opacity: 0, y: -4 }}
                        transition={{ duration: 0.14 }}
                      >
                        {p.loaderVersions.length === 0 ? (
                          <p className="list-state">{p.loaderVersionsLoading ? 'Loading versions...' : 'No versions found.'}</p>
                        ) : (
                          p.loaderVersions.map((b) => (
                            <button
                              key={b.id}
                              type="button"
                              className={`build-option ${b.id === p.loaderVersion ? 'selected' : ''}`}
                              onClick={() => {
                                p.onLoaderVersionChange(b.id);
                                setBuildListOpen(false);
                              }}
                            >
                              <span>{b.id}</span>
                              <span className={`tag ${b.stable ? 'release' : 'snapshot'}`}>{b.stable ? 'Stable' : 'Preview'}</span>
                            </button>
                          ))
                        )}
                      </motion.div>
                    )}
                  </AnimatePresence>
                </div>
              </section>

              <section className="installer-summary">
                <p className="section-label">Your setup</p>
                <dl>
                  <div>
                    <dt>MINECRAFT:</dt>
                    <dd>{p.gameVersion || '---'}</dd>
                  </div>
                  <div>
                    <dt>MOD LOADER:</dt>
                    <dd>{loaderName || '---'}</dd>
                  </div>
                  <div>
                    <dt>LOADER VERSION:</dt>
                    <dd>{p.loaderVersionsLoading ? 'Loading...' : p.loaderVersion || '---'}</dd>
                  </div>
                </dl>
              </section>

              <footer className="installer-foot">
                <div className="installer-foot-text">
                  {statusLine && (
                    <p className={`installer-status ${p.alreadyInstalled ? 'warn' : ''} ${flags.buildsFailed ? 'failed' : ''}`} data-testid="installer-status">
                      {p.alreadyInstalled ? <Check size={14} /> : null}
                      {statusLine}
                    </p>
                  )}
                  {buildsWords &&
                    (buildsFailed ? (
                      <FailureNotice failure={buildsWords} onRetry={p.onRetryBuilds} testId="installer-detail" />
                    ) : (
                      <p className="installer-detail" data-testid="installer-detail">
                        {p.buildsError}
                      </p>
                    ))}
                  {p.catalogProblem && p.gameVersions.length === 0 && (
                    <FailureNotice failure={p.catalogProblem} onRetry={p.onRetryCatalog} testId="installer-catalog-failure" />
                  )}
                  {p.startError && (
                    <div className="installer-error" role="alert" data-testid="installer-error">
                      <strong>{p.startError.text}</strong>
                      {p.startError.detail && <span>{p.startError.detail}</span>}
                    </div>
                  )}
                </div>
                <button type="button" className="btn primary large" data-testid="install-button" disabled={blocked} onClick={p.onInstall}>
                  {installing ? (
                    <>
                      <LoaderCircle size={16} className="spin" /> Installing...
                    </>
                  ) : (
                    <>
                      <Download size={16} /> Install
                    </>
                  )}
                </button>
              </footer>
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>,
    document.body,
  );
}
