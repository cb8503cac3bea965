// The virtualised list of recorded launch sessions.
import { LoaderCircle, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { formatConsoleBytes, shortTimeFromMs } from '../lib/format';
import type { LaunchLogSession } from '../lib/records';
import { CARD_GAP, CARD_STRIDE, currentSessionId, visibleRange } from './consoleLogic';

function tone(s: LaunchLogSession, liveId: string | null): string {
  if (s.id === liveId) return 'launch';
  if (s.status === 'failed') return 'failed';
  if (s.status === 'interrupted') return 'interrupted';
  if (s.status === 'running' || s.status === 'launching') return 'running';
  return 'neutral';
}

export default function LaunchArchiveList({
  sessions,
  selectedId,
  liveId,
  activeProfileId,
  busy,
  onSelect,
  onDelete,
}: {
  sessions: LaunchLogSession[];
  selectedId: string | null;
  liveId: string | null;
  activeProfileId: string | null;
  busy: string | null;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // The list's own height, measured whenever its box appears (the first
  // sessions arrive after an empty start) or changes size.
  const [height, setHeight] = useState(0);
  const sizeWatch = useRef<ResizeObserver | null>(null);
  const frame = useRef<number | null>(null);

  const attachScroll = useCallback((el: HTMLDivElement | null) => {
    sizeWatch.current?.disconnect();
    sizeWatch.current = null;
    scrollRef.current = el;
    if (!el) return;
    setHeight(el.clientHeight);
    if (typeof ResizeObserver === 'undefined') return;
    sizeWatch.current = new ResizeObserver(() => setHeight(el.clientHeight));
    sizeWatch.current.observe(el);
  }, []);

  useEffect(
    () => () => {
      sizeWatch.current?.disconnect();
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  if (sessions.length === 0) {
    return (
      <div className="archive-empty">
        <strong>No Sessions</strong>
        <span>Launch Minecraft once and the runtime archive will show up here.</span>
      </div>
    );
  }

  const { first, last } = visibleRange(scrollTop, height, sessions.length);
  // "Current" marks one card: the active profile's newest session, unless
  // that one is already marked live.
  const currentId = currentSessionId(sessions, activeProfileId, liveId);
  const cards = [];
  for (let i = first; i <= last; i += 1) {
    const s = sessions[i];
    const name = s.display_name || 'Unknown Session';
    cards.push(
      <div
        key={s.id}
        className={`archive-card tone-${tone(s, liveId)} ${s.id === selectedId ? 'selected' : ''}`}
        style={{ top: i * CARD_STRIDE, height: CARD_STRIDE - CARD_GAP }}
        role="button"
        tabIndex={0}
        onClick={() => onSelect(s.id)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') onSelect(s.id);
        }}
      >
        <div className="archive-card-top">
          <strong title={name}>{name}</strong>
          {s.id === liveId && <span className="badge live">Live</span>}
          {s.id === currentId && <span className="badge">Current</span>}
          <button
            type="button"
            className="icon-btn small"
            aria-label={`Delete ${s.display_name || 'session'}`}
            disabled={busy === s.id}
            onClick={(e) => {
              e.stopPropagation();
              onDelete(s.id);
            }}
          >
            {busy === s.id ? <LoaderCircle size={13} className="spin" /> : <Trash2 size={13} />}
          </button>
        </div>
        <div className="archive-card-meta">
          <span>{s.status ? s.status.replace(/_/g, ' ') : 'idle'}</span>
          <span>MC {s.game_version}</span>
          <span>{s.loader_id}</span>
        </div>
        <div className="archive-card-meta muted">
          <span>{shortTimeFromMs(s.started_at_ms)}</span>
          <span>{formatConsoleBytes(s.size_bytes)}</span>
          {s.exit_code != null && <span>Exit {s.exit_code}</span>}
        </div>
      </div>,
    );
  }

  return (
    <div
      className="archive-scroll"
      ref={attachScroll}
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        if (frame.current !== null) return;
        frame.current = requestAnimationFrame(() => {
          frame.current = null;
          setScrollTop(scrollRef.current?.scrollTop ?? top);
        });
      }}
    >
      <div className="archive-track" style={{ height: CARD_STRIDE * sessions.length - CARD_GAP }}>
        {cards}
      </div>
    </div>
  );
}
