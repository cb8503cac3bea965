// Full-window splash until the start-up update check has concluded.
import { CircleAlert, CircleCheck, LoaderCircle } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import logoUrl from '../assets/logo.svg';
import { isInLauncher } from '../lib/bridge';
import { useLauncherMeta } from '../lib/launcherMeta';
import { formatSplashBytes, percent } from '../lib/format';
import { splashPollDelay } from '../lib/intervals';
import type { UpdaterStatus } from '../lib/records';
import { useDocumentVisibility } from '../lib/visibility';
import { closeDelay, splashDecision, splashDisplay, splashShownAt } from './splash';
import { getAppUpdateStatus, withDeadline } from '../lib/commands';

const SPLASH_DEADLINE_MS = 10_000;

// The document's own splash (drawn before any script ran): this one takes
// its place without fading its card in again.
const bootSplash = () => (typeof document === 'undefined' ? null : document.getElementById('boot-splash'));

export function StartSplash() {
  const inLauncher = isInLauncher();
  const [booted] = useState(() => bootSplash() !== null);
  useLayoutEffect(() => bootSplash()?.remove(), []);
  const meta = useLauncherMeta();
  const visible = useDocumentVisibility();
  const [shown, setShown] = useState(inLauncher);
  const [status, setStatus] = useState<UpdaterStatus | null>(null);
  const [skipOffered, setSkipOffered] = useState(false);
  // On the page clock, as the paint entries are.
  const [shownAt] = useState(() => splashShownAt(performance.getEntriesByType('paint'), performance.now()));
  const idleCount = useRef(0);
  const closing = useRef(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(closeTimer.current), []);

  useEffect(() => {
    if (!inLauncher || closing.current) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const close = (extra: number) => {
      if (closing.current) return;
      closing.current = true;
      closeTimer.current = setTimeout(() => setShown(false), closeDelay(performance.now() - shownAt, extra));
    };
    const poll = async () => {
      let stop = false;
      try {
        // No answer at all counts as a failed call: the splash closes.
        const answer = await withDeadline(getAppUpdateStatus(), SPLASH_DEADLINE_MS);
        if (!alive) return;
        setStatus(answer);
        const decision = splashDecision(answer, idleCount.current);
        if (decision.kind === 'close') {
          close(decision.extraMs);
        } else if (decision.kind === 'offer-skip') {
          setSkipOffered(true);
          stop = true;
        } else {
          idleCount.current = decision.idleCount;
        }
      } catch {
        if (!alive) return;
        close(160);
      }
      if (alive && !stop && !closing.current) timer = setTimeout(poll, splashPollDelay(visible));
    };
    void poll();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [inLauncher, visible, shownAt]);

  const display = splashDisplay(status);
  // The launcher's own version: from its identity, else from the updater.
  const version = meta?.version || status?.current_version || '';
  const pct = status ? percent(status.progress) : 0;
  const bytes = status?.downloaded_bytes
    ? `${formatSplashBytes(status.downloaded_bytes)} / ${formatSplashBytes(status.total_bytes ?? 0)}`
    : 'Checking files...';

  return (
    <AnimatePresence>
      {shown && (
        <motion.div className="splash" data-testid="start-splash" initial={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.35 }}>
          <motion.div
            className="splash-card"
            initial={booted ? false : { opacity: 0, y: 10, scale: 0.95 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            transition={{ duration: 0.4 }}
          >
            <img src={logoUrl} alt="Velmora Client" width={80} height={80} className="splash-logo" />
            <p className="splash-version" data-testid="splash-version">
              {version ? `Version ${version}` : '\u00a0'}
            </p>
            <h1 className="splash-title">{display.title}</h1>
            <p className="splash-subtitle">{display.subtitle}</p>
            <div className="splash-chips">
              <span className="chip">Status: Active</span>
              <span className="chip">Build {version || 'Latest'}</span>
            </div>
            <div className={`splash-status tone-${display.tone}`}>
              <span className="splash-status-label">
                {display.tone === 'loading' && (
                  <>
                    <LoaderCircle size={14} className="spin" /> Updating Launcher
                  </>
                )}
                {display.tone === 'success' && (
                  <>
                    <CircleCheck size={14} /> Complete
                  </>
                )}
                {display.tone === 'error' && (
                  <>
                    <CircleAlert size={14} /> Error
                  </>
                )}
              </span>
              <span className="splash-percent">{pct}%</span>
            </div>
            <div className="progress-track">
              <div className={`progress-fill tone-${display.tone}`} style={{ width: `${Math.max(pct, 4)}%` }} />
            </div>
            <div className="splash-bytes">
              <span>{bytes}</span>
              {skipOffered && (
                <button type="button" className="btn small ghost" onClick={() => setShown(false)}>
                  Skip &amp; Launch
                </button>
              )}
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
