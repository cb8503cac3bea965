// The console: header, log lines, footer and the archive drawer.
import { Archive, ArrowDown, LoaderCircle, PanelLeftClose, RefreshCw, Trash2, TriangleAlert, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { lazy, memo, Suspense, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { formatConsoleBytes, shortTimeFromMs } from '../lib/format';
import { PLACEHOLDER_LINES, type LogLine } from './logLines';
import { useAppRestoreContext } from '../lib/restore';
import { useAppIdle, useDocumentVisibility, usePrefersReducedMotion } from '../lib/visibility';
import { chipTone, sessionCount, statusChip, type ConsoleModel } from './consoleLogic';

const LaunchArchiveList = lazy(() => import('./LaunchArchiveList'));
const WIDE_QUERY = '(min-width: 1024px)';
// A log row's height before it is measured (12 px text, line height 1.6).
const ROW_HEIGHT = 19;
// The newest rows slide in.
const FRESH_ROWS = 16;

export interface ConsoleActions {
  select(id: string): void;
  remove(id: string): Promise<void>;
  clear(): Promise<void>;
  refresh(): Promise<void>;
  close(): void;
}

export default function LaunchConsoleView({ model, actions }: { model: ConsoleModel; actions: ConsoleActions }) {
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const reduced = usePrefersReducedMotion();
  const { animationsEnabled } = useAppRestoreContext();
  // New lines slide in only while someone may see them move: the motion is
  // script-driven, so the idle and hidden style rules do not stop it.
  const linesMove = visible && !idle && !reduced && animationsEnabled;
  const [archiveOpen, setArchiveOpen] = useState(false);
  const [wide, setWide] = useState(() => window.matchMedia(WIDE_QUERY).matches);

  useEffect(() => {
    const q = window.matchMedia(WIDE_QUERY);
    const onChange = () => {
      setWide(q.matches);
      if (!q.matches) setArchiveOpen(false);
    };
    q.addEventListener('change', onChange);
    return () => q.removeEventListener('change', onChange);
  }, []);

  const { status, selected, selectedId, log, sessions, liveView } = model;
  const launchSelected = !!status?.active && !!status.log_id && status.log_id === selectedId;

  const title = selected?.display_name || status?.display_name || model.activeProfile?.display_name || 'Awaiting Selection';
  const chip = statusChip(status, selected, selectedId);
  const tone = chipTone(chip);
  const liveCount = sessions.filter((s) => s.status === 'running' || s.status === 'launching').length;

  let stateText: string;
  if (launchSelected && status) {
    if (status.phase === 'downloading') stateText = `Downloading ${Math.round((status.progress || 0) * 100)}%`;
    else if (status.phase === 'preparing') stateText = 'Loading launch requirements';
    else if (status.phase === 'starting') stateText = 'Starting Minecraft';
    else stateText = status.step || status.phase;
  } else if (selected) {
    stateText =
      selected.status === 'running' || selected.status === 'launching'
        ? 'Streaming the current live session'
        : `Captured ${shortTimeFromMs(selected.started_at_ms)}`;
  } else {
    stateText = model.listLoading ? 'Syncing launch archive' : 'Select a session from the archive';
  }

  const archive = (
    <Suspense fallback={null}>
      <LaunchArchiveList
        sessions={sessions}
        selectedId={selectedId}
        liveId={model.liveSessionId}
        activeProfileId={model.activeProfile?.id ?? null}
        busy={model.busy}
        onSelect={(id) => {
          actions.select(id);
          if (!wide) setArchiveOpen(false);
        }}
        onDelete={(id) => void actions.remove(id)}
      />
    </Suspense>
  );

  return (
    <motion.div
      className={`console-shell ${liveView ? 'live' : ''}`}
      data-testid="launch-console"
      initial={{ opacity: 0, y: 10 }}
      animate={{ opacity: 1, y: 0 }}
    >
      <header className="console-head">
        <button
          type="button"
          className="icon-btn"
          aria-label={archiveOpen ? 'Hide launch archive' : 'Open launch archive'}
          title={archiveOpen ? 'Hide launch archive' : 'Open launch archive'}
          onClick={() => setArchiveOpen((o) => !o)}
        >
          {archiveOpen ? <PanelLeftClose size={16} /> : <Archive size={16} />}
        </button>
        <div className="console-title">
          <div className="console-title-row">
            <h2>{title}</h2>
            <span className={`badge ${liveView ? 'live pulse' : ''}`}>{liveView ? 'Live Console' : 'Archive View'}</span>
          </div>
          {selected && (
            <span className="console-title-sub muted small">
              {shortTimeFromMs(selected.started_at_ms)} · {formatConsoleBytes(selected.size_bytes)}
            </span>
          )}
        </div>
        <div className="console-head-right">
          {chip && (
            <span className="chip status-chip" data-tone={tone} data-testid="console-status">
              {chip}
            </span>
          )}
          {selected?.game_version && <span className="chip">MC {selected.game_version}</span>}
          <span className="chip">{sessionCount(sessions.length)}</span>
          <button
            type="button"
            className="icon-btn"
            aria-label="Refresh launch logs"
            title="Refresh launch logs"
            onClick={() => void actions.refresh()}
            disabled={model.busy === 'refresh'}
          >
            <RefreshCw size={15} className={model.busy === 'refresh' ? 'spin' : undefined} />
          </button>
          <button
            type="button"
            className="icon-btn"
            aria-label="Clear launch logs"
            title="Clear launch logs"
            onClick={() => void actions.clear()}
            disabled={model.busy === 'clear'}
          >
            {model.busy === 'clear' ? <LoaderCircle size={15} className="spin" /> : <Trash2 size={15} />}
          </button>
          <button type="button" className="icon-btn" aria-label="Close launch console" title="Close launch console" onClick={actions.close}>
            <X size={16} />
          </button>
        </div>
      </header>
      <div className="console-body">
        <AnimatePresence initial={false}>
          {archiveOpen && wide && (
            <motion.aside
              className="archive-drawer side"
              initial={{ width: 0, opacity: 0 }}
              animate={{ width: 320, opacity: 1 }}
              exit={{ width: 0, opacity: 0 }}
            >
              <div className="archive-head">
                <h3>Launch Archive</h3>
                <span className="muted small">
                  {liveCount > 0 ? `${liveCount} live / ` : ''}
                  {sessionCount(sessions.length)}
                </span>
                <button type="button" className="icon-btn small" aria-label="Refresh launch archive" onClick={() => void actions.refresh()}>
                  <RefreshCw size={13} className={model.busy === 'refresh' ? 'spin' : undefined} />
                </button>
              </div>
              {archive}
            </motion.aside>
          )}
        </AnimatePresence>
        <div className="console-main">
          <div className="console-meta">
            {chip && (
              <span className="chip status-chip" data-tone={tone} data-testid="console-status">
                {chip}
              </span>
            )}
            {selected?.loader_id && <span className="chip">{selected.loader_id}</span>}
            {log?.truncated && <span className="chip">Tail View</span>}
            {selected?.finished_at_ms != null && <span className="chip">Ended {shortTimeFromMs(selected.finished_at_ms)}</span>}
            {launchSelected && status?.phase === 'downloading' && (
              <span className="muted small">Downloading version assets and libraries so this profile becomes launchable on this machine.</span>
            )}
          </div>
          <div className="log-area-wrap">
            {model.error ? (
              <div className="log-state error">
                <TriangleAlert size={22} />
                <strong>Connection Error</strong>
                <span>{model.error}</span>
              </div>
            ) : model.contentLoading && !log ? (
              <div className="log-state">
                <LoaderCircle size={22} className="spin" />
                <strong>Syncing Console</strong>
                <span>Pulling the latest launch output from the session archive.</span>
              </div>
            ) : log ? (
              <LogList
                lines={log.lines.length > 0 ? log.lines : PLACEHOLDER_LINES}
                selectedId={selectedId}
                liveView={liveView}
                linesMove={linesMove}
                visible={visible}
              />
            ) : (
              <div className="log-state">
                <strong>Awaiting Output</strong>
                <span>Pick a session from the archive or launch Minecraft to start a live runtime stream.</span>
              </div>
            )}
          </div>
        </div>
        <AnimatePresence>
          {archiveOpen && !wide && (
            <motion.div className="archive-overlay" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
              <button type="button" className="modal-backdrop" aria-label="Close launch archive" onClick={() => setArchiveOpen(false)} />
              <motion.aside className="archive-drawer over" initial={{ x: -320 }} animate={{ x: 0 }} exit={{ x: -320 }}>
                <div className="archive-head">
                  <h3>Launch Archive</h3>
                  <span className="muted small">
                    {liveCount > 0 ? `${liveCount} live / ` : ''}
                    {sessionCount(sessions.length)}
                  </span>
                  <button type="button" className="icon-btn small" aria-label="Close launch archive" onClick={() => setArchiveOpen(false)}>
                    <X size={13} />
                  </button>
                </div>
                {archive}
              </motion.aside>
            </motion.div>
          )}
        </AnimatePresence>
      </div>
      <footer className="console-foot">
        <span className={`dot ${liveView ? 'ind-live' : 'ind-idle'}`} data-keep-motion="true" />
        <span>{liveView ? 'Linked' : 'Offline'}</span>
        <span className="console-state">{stateText}</span>
        <span className="console-foot-right">
          {log?.truncated ? 'Tail View' : 'Full Sync'} · {sessionCount(sessions.length)}
        </span>
      </footer>
    </motion.div>
  );
}

// The log's rows: a component of its own, so that the list's own updates
// (rows measured, the tail followed) render only the rows, and the
// console's other updates render none of them.
const LogList = memo(function LogList({
  lines,
  selectedId,
  liveView,
  linesMove,
  visible,
}: {
  lines: LogLine[];
  selectedId: string | null;
  liveView: boolean;
  linesMove: boolean;
  visible: boolean;
}) {
  const logRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  // The scroll position the tail was last followed to.
  const followedTo = useRef<number | null>(null);
  const frame = useRef<number | null>(null);
  const [showJump, setShowJump] = useState(false);
  const lastSelection = useRef<string | null>(null);
  // Only the rows in sight (and a few around them) are in the document, so a
  // long log costs no more than a short one.
  const rows = useVirtualizer({
    count: lines.length,
    getScrollElement: () => logRef.current,
    estimateSize: () => ROW_HEIGHT,
    getItemKey: (i) => lines[i].id,
    overscan: 10,
    paddingStart: 6,
    paddingEnd: 14,
  });

  const totalSize = rows.getTotalSize();

  // Follow the tail: one write of the scroll position before the frame is
  // drawn, again when rows turn out taller than estimated, so that a new
  // line costs one scroll and one paint (the list's own scroll-to-index
  // re-checks its target over several frames).
  useLayoutEffect(() => {
    const el = logRef.current;
    if (!el) return;
    const selectionChanged = lastSelection.current !== selectedId;
    lastSelection.current = selectedId;
    if (atBottom.current || selectionChanged) {
      el.scrollTop = el.scrollHeight;
      atBottom.current = true;
      followedTo.current = el.scrollTop;
    }
  }, [lines, liveView, selectedId, totalSize]);

  const onScroll = () => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const el = logRef.current;
      if (!el) return;
      const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
      // Where the tail was written, rows measured taller since may have
      // pushed the end away: still following. Any other position is the
      // user's.
      const atFollowed = followedTo.current !== null && Math.abs(el.scrollTop - followedTo.current) <= 1;
      if (!atFollowed) followedTo.current = null;
      atBottom.current = fromEnd < 80 || atFollowed;
      setShowJump(!atBottom.current && el.scrollHeight - el.clientHeight > 8);
    });
  };
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  return (
    <>
      <div className="log-area" ref={logRef} onScroll={onScroll} role="log" aria-live={liveView ? 'polite' : 'off'}>
        {liveView && visible && <span className="scan-line" aria-hidden="true" />}
        <div className="log-rows" style={{ height: totalSize }}>
          {rows.getVirtualItems().map((row) => {
            const line = lines[row.index];
            const fromEnd = lines.length - 1 - row.index;
            const fresh = liveView && linesMove && fromEnd < FRESH_ROWS;
            const props = {
              'data-index': row.index,
              ref: rows.measureElement,
              className: `log-line tone-${line.tone}`,
              style: { top: row.start },
            };
            const text = (
              <>
                {line.prefix && <span className="log-prefix">{line.prefix}</span>}
                <span className="log-message">{line.message}</span>
              </>
            );
            return fresh ? (
              <motion.div
                key={row.key}
                {...props}
                initial={{ opacity: 0, x: -6 }}
                animate={{ opacity: 1, x: 0 }}
                transition={{ duration: 0.24, delay: (FRESH_ROWS - 1 - fromEnd) * 0.016 }}
              >
                {text}
              </motion.div>
            ) : (
              <div key={row.key} {...props}>
                {text}
              </div>
            );
          })}
        </div>
      </div>
      {showJump && (
        <button
          type="button"
          className="jump-latest"
          aria-label="Scroll to latest log"
          onClick={() => logRef.current?.scrollTo({ top: logRef.current.scrollHeight, behavior: 'smooth' })}
        >
          <ArrowDown size={16} />
        </button>
      )}
    </>
  );
});
