// The Home play panel: active profile, PLAY / STOP, launch status.
import { Check, ChevronDown, LoaderCircle, LogIn, Share2, Square } from 'lucide-react';
import { AnimatePresence, motion, useMotionTemplate, useMotionValue } from 'motion/react';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { currentWindow } from '../lib/bridge';
import { fallbackMessage, notice, type Notice } from '../lib/errors';
import { failureWords, isSignInService, serviceOf } from '../lib/failure';
import { FailureDetail } from '../lib/FailureNotice';
import { emitActiveProfileChanged, emitLaunchStatusSeen, emitOpenLaunchConsole, emitSignInRequested, requestPageTransition } from '../lib/events';
import { launchPollDelay, livePollDelay } from '../lib/intervals';
import { derivePlay, launchNotice, launchPollOutcome, profileCardTexts, provisionalLaunchStatus, statusLine } from './playPanel';
import { useRafRelativePointer } from '../lib/pointer';
import { usePoll } from '../lib/poll';
import type { InstalledVersion, LauncherSettings, LaunchStatus } from '../lib/records';
import { useAppRestoreContext } from '../lib/restore';
import { sameLaunchStatus } from '../lib/sameness';
import { useAppIdle, useDocumentVisibility, usePrefersReducedMotion } from '../lib/visibility';
import {
  getInstalledVersionsState,
  getLaunchStatus,
  getLauncherSettings,
  setActiveInstalledVersion,
  startLaunchActiveVersion,
  stopActiveLaunch,
  withDeadline,
} from '../lib/commands';
import { expectShape, isLaunchStatus } from '../lib/shapes';

const FLASH_MS = 1800;
// A start that has not answered by then is reported as failed.
const START_DEADLINE_MS = 20_000;

export function PlayPanel() {
  const navigate = useNavigate();
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const reduced = usePrefersReducedMotion();
  const { animationsEnabled, pollingEnabled } = useAppRestoreContext();

  const [active, setActive] = useState<InstalledVersion | null>(null);
  const [profiles, setProfiles] = useState<InstalledVersion[]>([]);
  const [settings, setSettings] = useState<LauncherSettings | null>(null);
  const [status, setStatus] = useState<LaunchStatus | null>(null);
  // `raw`: the detail is the backend's own text of a failure in words,
  // kept behind "Details".
  // `signIn`: the failure asks the player to sign in again; the action is at hand.
  const [message, setNoticeState] = useState<(Notice & { failed?: boolean; raw?: boolean; signIn?: boolean }) | null>(null);
  const [loading, setLoading] = useState(true);
  const [launching, setLaunching] = useState(false);
  // The start command has been sent and not yet answered: the status poll
  // waits for it, so that it never reads the previous launch's status.
  const [starting, setStarting] = useState(false);
  // Advances with every accepted start and stop: each one restarts the poll,
  // also when a game of an earlier launch still runs.
  const [launchRun, setLaunchRun] = useState(0);
  const [flash, setFlash] = useState(false);
  const [hovered, setHovered] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const lastPid = useRef<number | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const panelRef = useRef<HTMLDivElement>(null);
  const lightX = useMotionValue(-400);
  const lightY = useMotionValue(-400);
  const pointer = useRafRelativePointer(lightX, lightY);

  const setMessage = (text: string | null, detail: unknown = null) => setNoticeState(text === null ? null : notice(text, detail));
  const setFailure = (text: string, detail: unknown = null, raw = false, signIn = false) =>
    setNoticeState({ ...notice(text, detail), failed: true, raw, signIn });
  const keepStatus = (next: LaunchStatus) => setStatus((held) => (sameLaunchStatus(held, next) ? held : next));
  const d = derivePlay({ loading, launching, launchedFlash: flash, hovered, status, failed: !!message?.failed, startPending: starting });
  const motionAllowed = visible && animationsEnabled && !reduced && (!idle || d.pollNeeded || d.live);

  useEffect(() => {
    let alive = true;
    Promise.all([getInstalledVersionsState(), getLaunchStatus(), getLauncherSettings()])
      .then(([state, launch, launcherSettings]) => {
        if (!alive) return;
        setActive(state?.active ?? null);
        setProfiles(Array.isArray(state?.versions) ? state.versions : []);
        if (isLaunchStatus(launch)) keepStatus(launch);
        setSettings(launcherSettings ?? null);
        if (launch?.phase === 'running' && launch.pid != null) lastPid.current = launch.pid;
      })
      .catch((error) => console.error('Failed to load play state:', error))
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
      clearTimeout(flashTimer.current);
    };
  }, []);

  usePoll(
    async (alive) => {
      const delay = launchPollDelay(visible, pollingEnabled);
      try {
        const next = expectShape(await withDeadline(getLaunchStatus(), Math.max(delay, 3000) * 4), isLaunchStatus);
        if (!alive()) return null;
        keepStatus(next);
        emitLaunchStatusSeen(next);
        const outcome = launchPollOutcome(next, lastPid.current);
        if (outcome.kind === 'live') {
          setLaunching(false);
          if (outcome.flash) {
            lastPid.current = outcome.pid;
            setFlash(true);
            setMessage('Minecraft launched.');
            clearTimeout(flashTimer.current);
            flashTimer.current = setTimeout(() => {
              setFlash(false);
              setMessage(null);
            }, FLASH_MS);
          }
          // The game runs: a slow look now and then finds out when it has ended.
          return livePollDelay(visible, pollingEnabled);
        }
        if (outcome.kind === 'ended') {
          setLaunching(false);
          lastPid.current = null;
          if (outcome.error && (outcome.detail || outcome.signIn)) {
            // Already in the launcher's words (a sign-in that failed); the
            // service's own text stays behind Details.
            setFailure(outcome.error, outcome.detail ?? null, true, !!outcome.signIn);
          } else if (outcome.error) {
            const service = serviceOf(outcome.error);
            const what =
              service === 'The download server'
                ? 'Minecraft could not be started'
                : isSignInService(service)
                  ? `Could not sign in: ${service} ${service.endsWith('services') ? 'are' : 'is'} unavailable right now. Try again later`
                  : `Could not download the game files from ${service}`;
            const words = failureWords(outcome.error, what, service);
            setFailure(words.text, words.detail, true);
          } else {
            setMessage(null);
          }
        }
        return delay;
      } catch (error) {
        if (!alive()) return null;
        setLaunching(false);
        // What the held status says is no longer known: an active one (the
        // provisional status of this launch) would keep PLAY disabled.
        setStatus((held) => (held?.active ? null : held));
        setFailure('Launch status update failed.', error);
        return null;
      }
    },
    d.pollNeeded && !starting,
    [visible, pollingEnabled, launchRun],
  );

  // Picker closes on a press outside the panel and on Escape.
  useEffect(() => {
    if (!pickerOpen) return;
    const onDown = (event: PointerEvent) => {
      if (!panelRef.current?.contains(event.target as Node)) setPickerOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setPickerOpen(false);
    };
    window.addEventListener('pointerdown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('pointerdown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [pickerOpen]);

  const toVersions = () => {
    if (!requestPageTransition('/versions')) navigate('/versions');
  };

  const onPlay = async () => {
    if (d.stoppable) {
      try {
        const answer = await stopActiveLaunch();
        if (isLaunchStatus(answer)) keepStatus(answer);
        const preparing = isLaunchStatus(answer) && answer.pid == null;
        setMessage(
          isLaunchStatus(answer) && answer.phase === 'stopped' ? 'Minecraft stopped.' : preparing ? 'Stopping the launch...' : 'Stopping Minecraft...',
        );
        setLaunchRun((n) => n + 1);
      } catch (error) {
        setFailure(fallbackMessage(error, 'Could not stop Minecraft.'), error);
      }
      return;
    }
    if (!active) {
      if (profiles.length > 0) {
        setPickerOpen(true);
        setMessage('Choose a profile before launching.');
      } else {
        toVersions();
      }
      return;
    }
    setMessage('Launching Minecraft...');
    setLaunching(true);
    setFlash(false);
    clearTimeout(flashTimer.current);
    lastPid.current = null;
    if (settings?.auto_open_console_on_launch !== false) emitOpenLaunchConsole();
    const before = status;
    setStatus(provisionalLaunchStatus(active));
    setStarting(true);
    try {
      await withDeadline(startLaunchActiveVersion(), START_DEADLINE_MS);
      setStarting(false);
      setLaunchRun((n) => n + 1);
      if (settings?.window_action_on_launch === 'minimize') {
        currentWindow()
          ?.minimize()
          .catch((error) => console.error(error));
      }
    } catch (error) {
      setStarting(false);
      setLaunching(false);
      setStatus(before);
      setFailure('Launch failed.', error);
    }
  };

  const pick = async (profile: InstalledVersion) => {
    if (switchingId) return;
    if (profile.id === active?.id) {
      setPickerOpen(false);
      setMessage(`${profile.display_name} is already active.`);
      return;
    }
    setSwitchingId(profile.id);
    try {
      await setActiveInstalledVersion(profile.id);
      setActive(profile);
      setPickerOpen(false);
      setMessage(`${profile.display_name} selected.`);
      emitActiveProfileChanged(profile);
    } catch (error) {
      setFailure(fallbackMessage(error, 'Could not switch profile.'), error);
    } finally {
      setSwitchingId(null);
    }
  };

  const card = profileCardTexts(loading, active, profiles.length);
  const line = statusLine({ message: message?.text ?? null, status, live: d.live, active, count: profiles.length });
  const launchNote = launchNotice(status, d.live);
  const ordered = active ? [active, ...profiles.filter((p) => p.id !== active.id)] : profiles;
  const light = useMotionTemplate`radial-gradient(140px circle at ${lightX}px ${lightY}px, rgba(103, 232, 249, 0.28), transparent 70%)`;
  const faces = {
    idle: { title: 'PLAY', subtitle: null },
    launching: { title: 'LOADING', subtitle: null },
    launched: { title: 'LAUNCHED', subtitle: 'Ready for another profile' },
    stop: { title: 'STOP', subtitle: 'Click to cancel this launch' },
    stopping: { title: 'STOPPING', subtitle: 'Closing the Minecraft process' },
  } as const;
  const face = faces[d.buttonState];

  return (
    <div className="play-panel" ref={panelRef} data-testid="play-panel">
      <div className="play-status-top">
        <span className={`dot ind-${d.indicator}`} data-keep-motion="true" />
        <span>Status: {loading ? 'Syncing' : d.statusWord}</span>
      </div>
      <div className="play-row">
        <div className="profile-col">
          <button
            type="button"
            className={`profile-card ${pickerOpen ? 'open' : ''}`}
            onClick={() => {
              if (loading) return;
              if (profiles.length === 0) toVersions();
              else setPickerOpen((o) => !o);
            }}
            aria-expanded={pickerOpen}
          >
            <span className="profile-card-top">
              <span className="profile-title">{card.title}</span>
              <span className="badge">{card.badge}</span>
            </span>
            <span className="profile-line">{card.line}</span>
            {profiles.length > 0 ? (
              <span className="profile-chip">
                {profiles.length} Ready <ChevronDown size={14} className={`chevron ${pickerOpen ? 'up' : ''}`} />
              </span>
            ) : (
              <span className="profile-chip">
                <Share2 size={14} />
              </span>
            )}
          </button>
          <p className="loader-build">Loader Build: {card.loaderBuild}</p>
          <AnimatePresence>
            {pickerOpen && (
              <motion.div
                className="profile-picker"
                initial={{ opacity: 0, y: 8 }}
                animate={{ opacity: 1, y: 0 }}
                exit={{ opacity: 0, y: 8 }}
                transition={{ duration: 0.16 }}
              >
                <div className="picker-head">
                  <div>
                    <strong>Installed Profiles</strong>
                    <span className="muted small">Switch active launch target from home</span>
                  </div>
                  <button
                    type="button"
                    className="btn small ghost"
                    onClick={() => {
                      setPickerOpen(false);
                      toVersions();
                    }}
                  >
                    Open Library
                  </button>
                </div>
                <div className="picker-rows">
                  {ordered.map((p) => (
                    <button
                      key={p.id}
                      type="button"
                      className={`picker-row ${p.id === active?.id ? 'active' : ''}`}
                      disabled={switchingId !== null}
                      onClick={() => void pick(p)}
                    >
                      <span className="picker-row-main">
                        <span className="picker-name">
                          {p.display_name}
                          {p.id === active?.id && <span className="badge accent">Active</span>}
                        </span>
                        <span className="muted small">
                          MC {p.game_version} · {p.loader_id} {p.loader_version}
                        </span>
                      </span>
                      {switchingId === p.id ? <LoaderCircle size={15} className="spin" /> : p.id === active?.id ? <Check size={15} /> : null}
                    </button>
                  ))}
                </div>
              </motion.div>
            )}
          </AnimatePresence>
        </div>
        <div className="play-col">
          <motion.button
            type="button"
            className={`play-button state-${d.buttonState}`}
            data-testid="play-button"
            disabled={d.disabled}
            onClick={() => void onPlay()}
            onPointerEnter={() => setHovered(true)}
            onPointerLeave={() => {
              setHovered(false);
              pointer.reset();
              lightX.set(-400);
              lightY.set(-400);
            }}
            onPointerMove={motionAllowed ? pointer.onPointerMove : undefined}
            whileHover={d.disabled || reduced ? undefined : { scale: 1.02 }}
          >
            {motionAllowed && <motion.span className="play-light" style={{ background: light }} aria-hidden="true" />}
            {motionAllowed && d.buttonState !== 'idle' && d.buttonState !== 'launched' && (
              <span className={`play-sweep ${d.buttonState === 'launching' ? 'slow' : 'fast'}`} aria-hidden="true" />
            )}
            <span className="play-face">
              {d.buttonState === 'launching' && (
                <span className="dots" aria-hidden="true">
                  <span />
                  <span />
                  <span />
                </span>
              )}
              {d.buttonState === 'launched' && <Check size={22} />}
              {(d.buttonState === 'stop' || d.buttonState === 'stopping') && <Square size={18} fill="currentColor" />}
              <span className="play-title">{face.title}</span>
              {d.buttonState === 'launched' && <span className="play-extra">READY</span>}
            </span>
            {face.subtitle && <span className="play-subtitle">{face.subtitle}</span>}
            {d.buttonState !== 'idle' && (
              <span className="play-progress" data-keep-motion="true">
                <span className={`play-progress-fill state-${d.buttonState}`} style={{ width: `${Math.max(8, d.progress * 100)}%` }} />
              </span>
            )}
          </motion.button>
          <p className={`play-line ${message?.failed ? 'failed' : ''}`} data-testid="play-line">
            <span className={`dot ind-${d.indicator}`} data-keep-motion="true" />
            <span>{line}</span>
          </p>
          {launchNote && (
            <p className="play-detail play-notice" data-testid="play-notice">
              {launchNote}
            </p>
          )}
          {message?.signIn && (
            <button type="button" className="btn small play-sign-in" data-testid="play-sign-in" onClick={() => emitSignInRequested()}>
              <LogIn size={13} /> Sign in again
            </button>
          )}
          {message?.detail &&
            (message.raw ? (
              <div className="play-detail-raw">
                <FailureDetail detail={message.detail} />
              </div>
            ) : (
              <p className="play-detail" data-testid="play-detail" title={message.detail}>
                {message.detail}
              </p>
            ))}
        </div>
      </div>
    </div>
  );
}
