// First block of Home: the hero banner, or the launch console while a launch
// runs or the user opened it.
import { ChevronsRight, Terminal } from 'lucide-react';
import { motion, useMotionValue, useSpring, useTransform } from 'motion/react';
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import bannerUrl from '../assets/banner.webp';
import { useConfirm } from '../lib/ConfirmDialog';
import { fallbackMessage } from '../lib/errors';
import { ACTIVE_PROFILE_CHANGED_EVENT, LAUNCH_STATUS_SEEN_EVENT, OPEN_LAUNCH_CONSOLE_EVENT, onPageEvent } from '../lib/events';
import { backOff, consoleContentDelay, consoleListDelay, consoleStatusDelay } from '../lib/intervals';
import { useRafRelativePointer } from '../lib/pointer';
import { usePoll, useLatest } from '../lib/poll';
import type { InstalledVersion, LaunchLogSession, LaunchStatus } from '../lib/records';
import { useAppRestoreContext } from '../lib/restore';
import { sameInstalledVersion, sameLaunchStatus, sameSessions } from '../lib/sameness';
import { followLog, type FollowedLog } from './logLines';
import { useAppIdle, useDocumentVisibility, usePrefersReducedMotion } from '../lib/visibility';
import { chooseSelection, isLiveSession, sameSessionStates, type BusyAction, type ConsoleModel } from './consoleLogic';
import { clearLaunchLogs, deleteLaunchLog, getActiveInstalledVersion, getLaunchStatus, listLaunchLogs, readLaunchLogFrom, withDeadline } from '../lib/commands';
import { isLaunchStatus } from '../lib/shapes';

const LaunchConsoleView = lazy(() => import('./LaunchConsoleView'));
export const MAX_LOG_BYTES = 160000;
const STATUS_DEADLINE_MS = 15_000;

export function LaunchConsoleBlock() {
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const { pollingEnabled } = useAppRestoreContext();
  const [open, setOpen] = useState(false);
  const [status, setStatus] = useState<LaunchStatus | null>(null);
  const [activeProfile, setActiveProfile] = useState<InstalledVersion | null>(null);
  const [sessions, setSessions] = useState<LaunchLogSession[]>([]);
  const [selectedId, setSelectedIdState] = useState<string | null>(null);
  const [log, setLogState] = useState<FollowedLog | null>(null);
  const [listLoading, setListLoading] = useState(false);
  const [contentLoading, setContentLoading] = useState(false);
  const [busy, setBusy] = useState<BusyAction>(null);
  const [error, setError] = useState<string | null>(null);
  const picked = useRef(false);
  const reads = useLatest();
  const selectedRef = useRef<string | null>(null);
  const sessionsRef = useRef<LaunchLogSession[]>([]);
  const profileRef = useRef<string | null>(null);
  const statusRef = useRef<LaunchStatus | null>(null);
  const logRef = useRef<FollowedLog | null>(null);
  // The polls' delays grow while their answers stay the same.
  const statusDelay = useRef<number | null>(null);
  const listDelay = useRef<number | null>(null);
  const setLog = (next: FollowedLog | null) => {
    logRef.current = next;
    setLogState(next);
  };

  const select = (id: string | null) => {
    if (id !== selectedRef.current) {
      reads.drop();
      setContentLoading(false);
      setLog(null);
    }
    selectedRef.current = id;
    setSelectedIdState(id);
  };
  const storeSessions = (list: LaunchLogSession[]) => {
    sessionsRef.current = list;
    setSessions((held) => (sameSessions(held, list) ? held : list));
  };

  const loadList = async (preferred: string | null, profileId: string | null) => {
    // Only shown while no session is selected: a reload beside a followed
    // log renders nothing.
    if (selectedRef.current === null) setListLoading(true);
    try {
      const answer = await listLaunchLogs();
      const list = Array.isArray(answer) ? answer : [];
      storeSessions(list);
      const choice = chooseSelection({
        sessions: list,
        current: selectedRef.current,
        pickedByUser: picked.current,
        preferred,
        profileId: profileId ?? profileRef.current,
      });
      picked.current = choice.pickedByUser;
      select(choice.selection);
      setError(null);
    } catch {
      setError('Could not load launch history.');
    } finally {
      setListLoading(false);
    }
  };

  // Only what was written since the last read is read and appended.
  const readSelected = async (id: string) => {
    const n = reads.next();
    const held = logRef.current?.sessionId === id ? logRef.current : null;
    // Shown only until the first lines are in: a followed log's reads
    // render nothing but what they add.
    if (!held) setContentLoading(true);
    try {
      const answer = await readLaunchLogFrom(id, held?.end ?? 0, MAX_LOG_BYTES);
      if (!reads.isLatest(n)) return;
      const next = followLog(held, id, answer);
      if (next !== held) {
        setLog(next);
        if (next.session !== held?.session) {
          const list = sessionsRef.current.map((s) => (s.id === next.session.id ? next.session : s));
          storeSessions(list);
        }
      }
      setError(null);
    } catch {
      if (reads.isLatest(n)) setError('Could not read that launch log.');
    } finally {
      if (reads.isLatest(n)) setContentLoading(false);
    }
  };

  const onProfileChange = (profile: InstalledVersion | null) => {
    profileRef.current = profile?.id ?? null;
    if (statusRef.current?.active) return;
    picked.current = false;
    reads.drop();
    setLog(null);
    const newest = profile ? (sessionsRef.current.find((s) => s.profile_id === profile.id)?.id ?? null) : null;
    select(newest);
  };

  useEffect(() => {
    const offOpen = onPageEvent(OPEN_LAUNCH_CONSOLE_EVENT, () => setOpen(true));
    const offProfile = onPageEvent<InstalledVersion | null>(ACTIVE_PROFILE_CHANGED_EVENT, (detail) => {
      setActiveProfile(detail ?? null);
      onProfileChange(detail ?? null);
    });
    // The play panel's newer reading: the console never says "starting"
    // beside a button that says the game runs.
    const offStatus = onPageEvent<unknown>(LAUNCH_STATUS_SEEN_EVENT, (detail) => {
      if (!isLaunchStatus(detail)) return;
      statusRef.current = detail;
      setStatus((held) => (sameLaunchStatus(held, detail) ? held : detail));
    });
    return () => {
      offOpen();
      offProfile();
      offStatus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const active = !!status?.active;
  const liveSessionId = sessions.find(isLiveSession)?.id ?? null;
  const anyLive = liveSessionId !== null;

  // Status poll: always, slower while nothing happens.
  usePoll(
    async (alive) => {
      // A call that never answers counts as failed, so the poll goes on.
      const [s, p] = await Promise.allSettled([
        withDeadline(getLaunchStatus(), STATUS_DEADLINE_MS),
        withDeadline(getActiveInstalledVersion(), STATUS_DEADLINE_MS),
      ]);
      if (!alive()) return null;
      let nowActive = statusRef.current?.active ?? false;
      let changed = false;
      if (s.status === 'fulfilled' && isLaunchStatus(s.value)) {
        const next = s.value;
        changed = !sameLaunchStatus(statusRef.current, next);
        statusRef.current = next;
        nowActive = next.active;
        setStatus((held) => (sameLaunchStatus(held, next) ? held : next));
        if (next.active && next.log_id) {
          if (!picked.current) select(next.log_id);
          setOpen(true);
        }
      }
      if (p.status === 'fulfilled') {
        const profile = p.value ?? null;
        const profileChanged = (profile?.id ?? null) !== profileRef.current;
        setActiveProfile((held) => (sameInstalledVersion(held, profile) ? held : profile));
        if (profileChanged) onProfileChange(profile);
        changed ||= profileChanged;
      }
      statusDelay.current = backOff(statusDelay.current, changed, consoleStatusDelay({ activeOrOpen: nowActive || open, idle, pollingEnabled }));
      return statusDelay.current;
    },
    true,
    [open, active, idle, visible, pollingEnabled],
  );

  // List poll while open or a launch is active.
  usePoll(
    async (alive) => {
      const before = sessionsRef.current;
      await loadList(status?.log_id ?? null, status?.profile_id ?? activeProfile?.id ?? null);
      if (!alive()) return null;
      const base = consoleListDelay({ activeOrLive: active || sessionsRef.current.some(isLiveSession), idle, pollingEnabled });
      listDelay.current = backOff(listDelay.current, !sameSessionStates(before, sessionsRef.current), base);
      return listDelay.current;
    },
    open || active,
    [activeProfile?.id, open, anyLive, active, status?.log_id, status?.profile_id, idle, visible, pollingEnabled],
  );

  const selected = sessions.find((s) => s.id === selectedId) ?? (log?.sessionId === selectedId ? log.session : null);
  const selectedLive = isLiveSession(selected) || (active && status?.log_id === selectedId);

  // Content poll while a session is selected.
  usePoll(
    async (alive) => {
      if (!selectedId) return null;
      await readSelected(selectedId);
      if (!alive()) return null;
      // Nobody is watching an idle window: the log is read at the hidden
      // window's pace until the user is back (which restarts the poll).
      return selectedLive ? consoleContentDelay(visible && !idle, pollingEnabled) : null;
    },
    !!selectedId && (open || active),
    [selectedId, open, visible, idle, active, status?.log_id, selected?.status, pollingEnabled],
  );

  const confirmClear = useConfirm();
  const actions = {
    select: (id: string) => {
      picked.current = true;
      reads.drop();
      setLog(null);
      setContentLoading(false);
      selectedRef.current = id;
      setSelectedIdState(id);
    },
    remove: async (id: string) => {
      setBusy(id);
      try {
        await deleteLaunchLog(id);
        const list = sessionsRef.current.filter((s) => s.id !== id);
        storeSessions(list);
        if (selectedRef.current === id) {
          picked.current = false;
          reads.drop();
          setLog(null);
          const st = statusRef.current;
          const launchListed = st?.active && st.log_id && list.some((s) => s.id === st.log_id) ? st.log_id : null;
          const newest = profileRef.current ? (list.find((s) => s.profile_id === profileRef.current)?.id ?? null) : null;
          select(launchListed ?? newest);
        }
      } catch (e) {
        setError(fallbackMessage(e, 'Could not delete that launch log.'));
      } finally {
        setBusy(null);
      }
    },
    clear: async () => {
      // Every saved launch log goes at once: ask first.
      if (!(await confirmClear.ask('Clear all launch logs? Every saved launch log is deleted.'))) return;
      setBusy('clear');
      try {
        await clearLaunchLogs();
        await loadList(selectedRef.current, statusRef.current?.profile_id ?? profileRef.current);
      } catch (e) {
        setError(fallbackMessage(e, 'Could not clear launch history.'));
      } finally {
        setBusy(null);
      }
    },
    refresh: async () => {
      setBusy('refresh');
      const started = Date.now();
      await loadList(statusRef.current?.log_id ?? selectedRef.current, statusRef.current?.profile_id ?? profileRef.current);
      await new Promise((r) => setTimeout(r, Math.max(0, 850 - (Date.now() - started))));
      setBusy(null);
    },
    close: () => {
      setOpen(false);
      if (!statusRef.current?.active) {
        storeSessions([]);
        select(null);
        picked.current = false;
        setListLoading(false);
        setContentLoading(false);
        setError(null);
      }
    },
  };

  const showConsole = open || active;
  const model: ConsoleModel = {
    status,
    activeProfile,
    sessions,
    selectedId,
    selected,
    log,
    listLoading,
    contentLoading,
    busy,
    error,
    liveView: selectedLive,
    liveSessionId: active && status?.log_id ? status.log_id : liveSessionId,
  };

  return (
    <div className="console-block">
      {showConsole ? (
        <Suspense fallback={<div className="console-shell loading" />}>
          <LaunchConsoleView model={model} actions={actions} />
        </Suspense>
      ) : (
        <HeroBanner onOpen={() => setOpen(true)} />
      )}
      {confirmClear.dialog}
    </div>
  );
}

function HeroBanner({ onOpen }: { onOpen: () => void }) {
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const reduced = usePrefersReducedMotion();
  const { animationsEnabled } = useAppRestoreContext();
  const motionAllowed = visible && animationsEnabled && !idle && !reduced;
  const px = useMotionValue(0);
  const py = useMotionValue(0);
  const [over, setOver] = useState(false);
  const [hoverButton, setHoverButton] = useState(false);
  const { onPointerMove, reset } = useRafRelativePointer(px, py, { centered: true, enabled: motionAllowed });
  const spring = { stiffness: 150, damping: 20 };
  const imgX = useSpring(useTransform(px, [-300, 300], [10, -10], { clamp: true }), spring);
  const imgY = useSpring(useTransform(py, [-300, 300], [10, -10], { clamp: true }), spring);
  const textX = useSpring(useTransform(px, [-300, 300], [-20, 20], { clamp: true }), spring);
  const textY = useSpring(useTransform(py, [-300, 300], [-10, 10], { clamp: true }), spring);
  const glowX = useSpring(px, spring);
  const glowY = useSpring(py, spring);

  return (
    <div
      className="hero"
      data-testid="hero-banner"
      onPointerMove={onPointerMove}
      onPointerEnter={() => setOver(true)}
      onPointerLeave={() => {
        setOver(false);
        reset();
      }}
    >
      <motion.img
        className="hero-img"
        src={bannerUrl}
        alt="Banner"
        draggable={false}
        style={motionAllowed ? { x: imgX, y: imgY, scale: 1.08 } : { scale: 1.04 }}
      />
      <div className="hero-shade" />
      {motionAllowed && over && <motion.div className="hero-glow" style={{ x: glowX, y: glowY }} aria-hidden="true" />}
      <motion.div className="hero-text" style={motionAllowed ? { x: textX, y: textY } : undefined}>
        <h1 className="hero-title">
          Velmora <span>Client</span>
        </h1>
        <p className="hero-copy">
          Minecraft, <mark>Ruvar Izize</mark>. Open the launch console to watch live runtime output, review old sessions, and keep every profile traceable.
        </p>
      </motion.div>
      <button
        type="button"
        className="hero-console-btn"
        aria-label="Open launch console"
        onClick={onOpen}
        onPointerEnter={() => setHoverButton(true)}
        onPointerLeave={() => setHoverButton(false)}
      >
        {hoverButton ? <ChevronsRight size={22} /> : <Terminal size={22} />}
      </button>
    </div>
  );
}
