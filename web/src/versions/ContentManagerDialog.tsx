// The content manager dialog: browse the stores for one profile, install,
// and switch off, remove or update what the profile has.
import { Box, Download, LoaderCircle, Package, Power, RefreshCw, Search, Trash2, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import contentArt from '../assets/content-art.webp';
import { useConfirm } from '../lib/ConfirmDialog';
import { FailureNotice } from '../lib/FailureNotice';
import { percent } from '../lib/format';
import { CONTENT_TYPES, emptySearchText, installDisabled, installLabel, isRequiredItem, searchPlaceholder, shortNumber, typeLabel } from './contentManager';
import type { ContentManager } from './useContentManager';

const PAGE = 10;
// How near the list's end the next cards load.
const MARGIN = { discover: 500, installed: 300 } as const;
type View = 'discover' | 'installed';

export default function ContentManagerDialog({ m }: { m: ContentManager }) {
  const [view, setView] = useState<View>('discover');
  // Cards shown and scroll offset per view, so that coming back to a list
  // finds it where it was left.
  const [shownBy, setShownBy] = useState<Record<View, number>>({ discover: PAGE, installed: PAGE });
  const scrollBy = useRef<Record<View, number>>({ discover: 0, installed: 0 });
  const listRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const confirmRemove = useConfirm();
  const shown = shownBy[view];
  useEffect(() => {
    if (!m.open) setView('discover');
  }, [m.open]);
  useEffect(() => {
    setShownBy({ discover: PAGE, installed: PAGE });
    scrollBy.current = { discover: 0, installed: 0 };
  }, [m.contentType]);
  useLayoutEffect(() => {
    if (listRef.current) listRef.current.scrollTop = scrollBy.current[view];
  }, [view]);

  const sourceOption = m.sources.find((o) => o.id === m.source);
  const sourceEnabled = sourceOption ? sourceOption.enabled : m.source === 'modrinth';
  const anyActive = !!m.status?.active;
  const enabledSources = m.sources.filter((o) => o.enabled).length;
  const list = view === 'discover' ? m.results : m.installed;
  const more = list.length > shown;

  // The next cards load as the list scrolls near its end.
  useEffect(() => {
    const root = listRef.current;
    const end = endRef.current;
    if (!root || !end || !more) return;
    const watcher = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setShownBy((s) => ({ ...s, [view]: s[view] + PAGE }));
      },
      { root, rootMargin: `0px 0px ${MARGIN[view]}px 0px` },
    );
    watcher.observe(end);
    return () => watcher.disconnect();
  }, [view, more, shown]);

  const switchView = (next: View) => {
    if (listRef.current) scrollBy.current[view] = listRef.current.scrollTop;
    setView(next);
  };
  const askRemove = async (item: (typeof m.installed)[number]) => {
    if (await confirmRemove.ask(`Remove ${item.title || item.file_name} from ${m.profile?.display_name || 'this profile'}? Its file is deleted.`))
      await m.remove(item);
  };
  const job = m.status?.active && !m.updating ? m.status : null;

  return createPortal(
    <>
      <AnimatePresence>
        {m.open && (
          <motion.div className="modal-layer content-layer" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
            <button type="button" className="modal-backdrop" aria-label="Close content manager backdrop" onClick={m.close} />
            <motion.div className="content-manager" data-testid="content-manager" initial={{ scale: 0.98 }} animate={{ scale: 1 }}>
              <aside className="content-side">
                <div className="content-side-art" style={{ backgroundImage: `url(${contentArt})` }}>
                  <p className="eyebrow">Minecraft</p>
                  <h2>Content manager</h2>
                </div>
                <div className="content-profile">
                  <p className="eyebrow">Selected profile</p>
                  <strong>{m.profile?.display_name || 'Choose a version'}</strong>
                  <dl>
                    <div>
                      <dt>Mod loader</dt>
                      <dd>{m.profile?.loader_id || 'N/A'}</dd>
                    </div>
                    <div>
                      <dt>Game version</dt>
                      <dd>{m.profile?.game_version || 'N/A'}</dd>
                    </div>
                    <div>
                      <dt>Installed items</dt>
                      <dd data-testid="installed-count">{m.installed.length}</dd>
                    </div>
                    <div>
                      <dt>Sources</dt>
                      <dd>{enabledSources}</dd>
                    </div>
                  </dl>
                </div>
                <nav className="content-nav">
                  <p className="eyebrow">Library</p>
                  <button type="button" data-testid="view-discover" className={view === 'discover' ? 'selected' : ''} onClick={() => switchView('discover')}>
                    <strong>Browse content</strong>
                    <span>Discover mods and packs</span>
                  </button>
                  <button type="button" data-testid="view-installed" className={view === 'installed' ? 'selected' : ''} onClick={() => switchView('installed')}>
                    <strong>Installed items</strong>
                    <span>Manage content for this profile</span>
                  </button>
                  <p className="eyebrow">Content type</p>
                  {CONTENT_TYPES.map((t) => (
                    <button
                      type="button"
                      key={t.id}
                      data-testid={`type-${t.id}`}
                      className={m.contentType === t.id ? 'selected' : ''}
                      onClick={() => m.setContentType(t.id)}
                    >
                      <strong>{t.label}</strong>
                      <span>{t.description}</span>
                    </button>
                  ))}
                  <p className="eyebrow">Download source</p>
                  {m.sources.map((o) => (
                    <button
                      type="button"
                      key={o.id}
                      data-testid={`source-${o.id}`}
                      className={m.source === o.id ? 'selected' : ''}
                      disabled={!o.enabled}
                      title={o.enabled ? undefined : o.description}
                      onClick={() => m.setSource(o.id)}
                    >
                      <strong>{o.label}</strong>
                      <span>{o.id === 'curseforge' && o.enabled ? 'Available' : o.description}</span>
                    </button>
                  ))}
                </nav>
              </aside>

              <section className="content-main">
                <header className="content-head">
                  <div>
                    <h2>{view === 'discover' ? 'Browse content' : 'Installed items'}</h2>
                    <p className="muted small">{m.profile?.display_name || 'Minecraft profile'}</p>
                  </div>
                  <div className="content-head-actions">
                    {m.updating && m.progress ? (
                      <div className="content-update-progress" data-testid="update-progress">
                        <span className="content-update-item" title={m.progress.item || undefined}>
                          {m.cancelling ? 'Cancelling…' : `${m.progress.item || 'Updating items'} ${m.progress.current}/${m.progress.total}`}
                        </span>
                        <div className="bar">
                          <div style={{ width: `${Math.min((m.progress.current / m.progress.total) * 100, 100)}%` }} />
                        </div>
                        <button
                          type="button"
                          className="icon-btn"
                          title="Cancel updates"
                          aria-label="Cancel updates"
                          data-testid="cancel-updates"
                          disabled={m.cancelling}
                          onClick={() => void m.cancelUpdate()}
                        >
                          {m.cancelling ? <LoaderCircle size={14} className="spin" /> : <X size={14} />}
                        </button>
                      </div>
                    ) : (
                      <button
                        type="button"
                        className="btn small"
                        data-testid="update-installed"
                        disabled={m.updating || m.searching || m.contentType === 'modpack'}
                        title={m.contentType === 'modpack' ? 'Choose a modpack from your version list' : 'Update installed items'}
                        onClick={() => void m.updateAll()}
                      >
                        {m.updating ? <LoaderCircle size={14} className="spin" /> : <RefreshCw size={14} />}
                        {m.updating ? 'Updating…' : 'Update installed'}
                      </button>
                    )}
                    <button type="button" className="icon-btn" aria-label="Close content manager" disabled={m.updating} onClick={m.close}>
                      <X size={16} />
                    </button>
                  </div>
                </header>
                <div className="content-search">
                  <Search size={15} />
                  <input
                    data-testid="content-search"
                    value={m.query}
                    disabled={view !== 'discover' || !sourceEnabled}
                    placeholder={searchPlaceholder(view, sourceEnabled, m.contentType)}
                    onChange={(e) => m.setQuery(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') m.searchNow();
                    }}
                  />
                  <span className="muted small">{m.searching ? 'Searching…' : 'Press Enter'}</span>
                </div>
                {job && (
                  <div className="content-job" data-testid="content-job" role="status">
                    <LoaderCircle size={14} className="spin" />
                    <span className="content-job-title" title={job.title ?? undefined}>
                      {job.phase === 'paused' ? 'Paused: ' : 'Installing '}
                      {job.title || 'content'}
                    </span>
                    <span className="muted small">{percent(job.progress)}%</span>
                  </div>
                )}
                {m.error && (
                  <div className={m.error.tone === 'info' ? 'content-info' : 'content-error'} data-testid="content-error">
                    {m.error.tone === 'info' ? <p role="status">{m.error.text}</p> : <FailureNotice failure={m.error} onRetry={m.error.onRetry} />}
                  </div>
                )}

                <div className="content-list" ref={listRef}>
                  {view === 'discover' && m.searchFailed && m.results.length === 0 ? null : view === 'discover' && m.searching && m.results.length === 0 ? (
                    <Empty title="Looking for content..." body="Finding things that work with this Minecraft version." />
                  ) : view === 'discover' && m.results.length === 0 ? (
                    <Empty
                      title={emptySearchText(m.contentType, m.query, m.profile)}
                      body="Try another search, choose a different kind of content, or pick another download site."
                    />
                  ) : view === 'installed' && m.loadingInstalled && m.installed.length === 0 ? (
                    <Empty
                      title={m.contentType === 'modpack' ? 'Loading installed modpacks...' : 'Loading installed items...'}
                      body="Checking what's installed..."
                    />
                  ) : view === 'installed' && m.installed.length === 0 ? (
                    <Empty
                      title={
                        m.contentType === 'modpack'
                          ? 'After you install a modpack, it will show up in your version list.'
                          : 'Nothing is installed here yet. Find something to add.'
                      }
                      body="Find something to add from Browse, then come back here to turn it on, turn it off, or remove it."
                    />
                  ) : view === 'discover' ? (
                    m.results.slice(0, shown).map((r) => (
                      <article key={`${r.source}:${r.id}`} className="content-card" data-testid="result-card" data-project={r.project_id}>
                        <Icon url={r.icon_url} />
                        <div className="content-card-body">
                          <div className="content-card-title">
                            <strong title={r.title}>{r.title}</strong>
                            {r.installed && <span className="badge">Installed</span>}
                            <span className="muted small">{r.source}</span>
                          </div>
                          <p className="muted small content-desc" title={r.description || undefined} data-testid="result-description">
                            {r.description || 'No description yet.'}
                          </p>
                          {!r.supported_for_profile && r.support_message && <p className="content-warning">{r.support_message}</p>}
                          <p className="muted small">
                            Downloads {shortNumber(r.downloads)} · Followers {shortNumber(r.followers)}
                          </p>
                        </div>
                        <button
                          type="button"
                          className="btn small primary"
                          data-testid="install-button"
                          disabled={installDisabled(r, m.installingProjectId, anyActive)}
                          onClick={() => void m.install(r)}
                        >
                          <Download size={14} /> {installLabel(r, m.installingProjectId)}
                        </button>
                      </article>
                    ))
                  ) : (
                    m.installed.slice(0, shown).map((item) => {
                      const required = isRequiredItem(item);
                      const pack = item.content_type === 'modpack';
                      const locked = required || pack;
                      return (
                        <article
                          key={item.id}
                          className={`content-card ${item.enabled ? '' : 'off'}`}
                          data-testid="installed-card"
                          data-id={item.id}
                          data-enabled={String(item.enabled)}
                        >
                          <Icon url={item.icon_url} />
                          <div className="content-card-body">
                            <div className="content-card-title">
                              <strong>{item.title}</strong>
                              {required && <span className="badge">Required</span>}
                              {pack && <Box size={13} />}
                              <span className={`pill ${item.enabled ? 'on' : ''}`}>{item.enabled ? 'On' : 'Off'}</span>
                            </div>
                            <p className="muted small">
                              v.{item.version_number || '0.0.0'} · {typeLabel(item.content_type)}
                            </p>
                          </div>
                          <button
                            type="button"
                            className="icon-btn"
                            data-testid="toggle-button"
                            disabled={m.togglingId === item.id || locked}
                            title={pack ? 'Choose this from your version list' : required ? 'Needed for this version' : item.enabled ? 'Turn off' : 'Turn on'}
                            onClick={() => void m.toggle(item)}
                          >
                            <Power size={15} />
                          </button>
                          <button
                            type="button"
                            className="icon-btn danger"
                            data-testid="remove-button"
                            disabled={m.removingId === item.id || locked}
                            title={pack ? 'Remove this from your version list' : required ? 'Needed for this version' : 'Remove'}
                            onClick={() => void askRemove(item)}
                          >
                            <Trash2 size={15} />
                          </button>
                        </article>
                      );
                    })
                  )}
                  {more && (
                    <div ref={endRef} className="content-more muted small" data-testid="content-more">
                      Loading more...
                    </div>
                  )}
                </div>
              </section>
            </motion.div>
          </motion.div>
        )}
      </AnimatePresence>
      {confirmRemove.dialog}
    </>,
    document.body,
  );
}

function Empty({ title, body }: { title: string; body: string }) {
  return (
    <div className="content-empty" data-testid="content-empty">
      <Package size={28} />
      <strong>{title}</strong>
      <p className="muted small">{body}</p>
    </div>
  );
}

function Icon({ url }: { url: string | null }) {
  return url ? <img className="content-icon" src={url} alt="" loading="lazy" /> : <div className="content-icon placeholder" />;
}
