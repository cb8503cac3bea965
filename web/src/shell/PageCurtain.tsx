// The two lids that close over the main content area on every navigation
// and open again once the next page has entered.
import { motion } from 'motion/react';
import { startTransition, useCallback, useEffect, useMemo, useReducer, useRef, useState, type ReactNode, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { useLocation, useNavigate, type Location } from 'react-router';
import { PAGE_TRANSITION_EVENT } from '../lib/events';
import { usePrefersReducedMotion } from '../lib/visibility';
import { initialSlots, pageSlots, slotPages, type Stage } from './pageSlots';

export type CurtainPhase = 'idle' | 'closing' | 'waiting' | 'opening';
type Direction = 'forward' | 'backward';
interface Frame {
  top: number;
  left: number;
  width: number;
  height: number;
}

const EASE = [0.4, 0, 0.2, 1] as const;
const PAGE_EASE = [0.22, 1, 0.36, 1] as const;

// A page waiting for its turn stands untransformed (a moved page would widen
// the scroll range of the one shown); its entrance starts from its own
// first values.
const PAGE_MOTION = {
  ready: { opacity: 0, y: 0, scale: 1 },
  in: { opacity: [0, 1], y: [16, 0], scale: [0.992, 1] },
  out: { opacity: 0, y: -10, scale: 1.004 },
};
const PAGE_FADE = { ready: { opacity: 0 }, in: { opacity: [0, 1] }, out: { opacity: 0 } };

// The page the curtain is taking the user to, before the router is there.
function pendingLocation(path: string): Location {
  return { pathname: path, search: '', hash: '', state: null, key: 'pending' };
}

// The curtain's timings, in seconds: a lid's own time and the delay per
// place in the lids' order, a page's entrance or exit, and the whole change
// of page as its animations plan it (both lids closed, the old page out, the
// new one in at the change's pace, both lids open).
export function curtainTimes(reduced: boolean, phase: CurtainPhase) {
  const lid = reduced ? 0.16 : 0.32;
  const lidDelay = reduced ? 0 : 0.025;
  const changePage = reduced ? 0.14 : 0.16;
  const page = reduced ? 0.14 : phase === 'idle' ? 0.38 : 0.16;
  // Both lids have closed (or opened) when the second one has.
  const lids = lid + lidDelay;
  return { lid, lidDelay, lids, page, change: 2 * lids + 2 * changePage };
}

// Order of the lids: which one moves first for a phase and a direction.
export function lidOrder(phase: CurtainPhase, direction: Direction): { top: number; bottom: number } {
  const closingForward = { top: 0, bottom: 1 };
  const closingBackward = { top: 1, bottom: 0 };
  const closing = direction === 'forward' ? closingForward : closingBackward;
  if (phase === 'opening') return { top: 1 - closing.top, bottom: 1 - closing.bottom };
  return closing;
}

export function PageCurtain({ mainRef, render }: { mainRef: RefObject<HTMLElement | null>; render: (location: Location) => ReactNode }) {
  const location = useLocation();
  const navigate = useNavigate();
  const reduced = usePrefersReducedMotion();
  const [phase, setPhase] = useState<CurtainPhase>('idle');
  const [direction, setDirection] = useState<Direction>('forward');
  const [frame, setFrame] = useState<Frame>({ top: 0, left: 0, width: 0, height: 0 });
  const pending = useRef<string | null>(null);
  const history = useRef<string[]>([location.pathname]);
  const current = useRef(location.pathname);
  const phaseRef = useRef<CurtainPhase>('idle');
  const [slots, dispatchSlots] = useReducer(pageSlots<Location>, location, initialSlots<Location>);
  const [firstLocation] = useState(location);
  const setPhaseBoth = (next: CurtainPhase) => {
    phaseRef.current = next;
    setPhase(next);
  };
  // Called from animation ends: the change is drawn in the frame being made
  // rather than one frame later, and the next animation starts at once.
  const setPhaseNow = (next: CurtainPhase) => flushSync(() => setPhaseBoth(next));

  const measure = useCallback(() => {
    const rect = mainRef.current?.getBoundingClientRect();
    if (rect) setFrame({ top: rect.top, left: rect.left, width: rect.width, height: rect.height });
  }, [mainRef]);

  // Transition requests from anywhere in the interface.
  useEffect(() => {
    const onRequest = (event: Event) => {
      const path = (event as CustomEvent<{ path?: string }>).detail?.path;
      const from = current.current;
      if (!path || path === from || !path.startsWith('/') || !from.startsWith('/')) return;
      event.preventDefault();
      pending.current = path;
      const h = history.current;
      setDirection(h.length >= 2 && h[h.length - 2] === path ? 'backward' : 'forward');
      measure();
      setPhaseBoth('closing');
      // The next page renders and lays out unseen while the lids close.
      startTransition(() => dispatchSlots({ type: 'prepare', location: pendingLocation(path) }));
    };
    window.addEventListener(PAGE_TRANSITION_EVENT, onRequest);
    return () => window.removeEventListener(PAGE_TRANSITION_EVENT, onRequest);
  }, [measure]);

  // Every change of the path: keep the history, and play the curtain for a
  // change that did not come through it (the router's back button, a link).
  useEffect(() => {
    const next = location.pathname;
    const prev = current.current;
    if (next === prev) return;
    current.current = next;
    const h = history.current;
    const stepBack = h.length >= 2 && h[h.length - 2] === next;
    if (stepBack) h.pop();
    else h.push(next);
    dispatchSlots({ type: 'arrive', location });
    if (pending.current !== next) {
      if (prev.startsWith('/') && next.startsWith('/')) {
        pending.current = null;
        setDirection(stepBack ? 'backward' : 'forward');
        measure();
        setPhaseBoth('closing');
      } else {
        pending.current = null;
        setPhaseBoth('idle');
      }
    }
    // Only a change of path moves the pages.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [location.pathname, measure]);

  const onLidDone = () => {
    const now = phaseRef.current;
    if (now === 'closing') {
      const target = pending.current;
      if (target) {
        // The shown page leaves as soon as the lids cover it, without
        // waiting for the router.
        flushSync(() => {
          setPhaseBoth('waiting');
          dispatchSlots({ type: 'cover', location: pendingLocation(target) });
        });
        startTransition(() => navigate(target));
      } else {
        setPhaseNow('opening');
      }
    } else if (now === 'opening') {
      pending.current = null;
      setPhaseNow('idle');
    }
  };

  const onPageEntered = (path: string) => {
    if (phaseRef.current === 'waiting' && pending.current === path) {
      pending.current = null;
      setPhaseNow('opening');
    }
  };

  // The next page enters as soon as the previous one has left.
  const onPageLeft = (path: string) => flushSync(() => dispatchSlots({ type: 'left', path }));

  const times = curtainTimes(reduced, phase);
  // The lids are shut when their time is up: their end is reported only
  // with the next frame drawn, a long one while they move over a page.
  useEffect(() => {
    if (phase !== 'closing') return;
    const timer = setTimeout(() => phaseRef.current === 'closing' && onLidDone(), times.lids * 1000);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase]);

  // A lid animation that never reports its end (nothing to animate, a
  // frame of zero height) must not leave the curtain shut.
  useEffect(() => {
    if (phase === 'idle') return;
    const timer = setTimeout(() => {
      if (phaseRef.current === 'waiting') {
        pending.current = null;
        dispatchSlots({ type: 'left', path: null });
        setPhaseBoth('opening');
      } else {
        onLidDone();
      }
    }, 1600);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase]);

  const closed = phase === 'closing' || phase === 'waiting';
  const order = lidOrder(phase, direction);
  const lidHeight = closed ? frame.height * 0.51 : 0;
  const lidTransition = (n: number) => ({ duration: times.lid, ease: EASE, delay: times.lidDelay * n });
  // Behind the closed lids nothing of the pages can be seen: they are not
  // drawn, so their animations there cost no painting.
  const covered = phase === 'waiting';

  return (
    <>
      <motion.div
        className={covered ? 'page-backdrop covered' : 'page-backdrop'}
        key={`bg-${location.pathname}`}
        initial={{ opacity: 0, scale: 0.98 }}
        animate={{ opacity: 1, scale: 1 }}
        transition={{ duration: phase === 'idle' ? 0.46 : 0.18 }}
        aria-hidden="true"
      />
      {slotPages(slots).map(({ location: at, stage }) => (
        <PageHolder
          key={at.pathname}
          location={at}
          stage={stage}
          covered={covered}
          first={at === firstLocation}
          reduced={reduced}
          duration={times.page}
          render={render}
          onEntered={onPageEntered}
          onLeft={onPageLeft}
        />
      ))}
      <div
        className="curtain"
        data-curtain-phase={phase}
        data-curtain-direction={direction}
        data-transition-ms={Math.round(times.change * 1000)}
        aria-hidden="true"
      >
        <motion.div
          className="curtain-lid top"
          style={{ top: frame.top, left: frame.left, width: frame.width }}
          initial={false}
          animate={{ height: lidHeight }}
          transition={lidTransition(order.top)}
          onAnimationComplete={() => order.top === 1 && onLidDone()}
        />
        <motion.div
          className="curtain-lid bottom"
          style={{ top: frame.top + frame.height, left: frame.left, width: frame.width, translateY: '-100%' }}
          initial={false}
          animate={{ height: lidHeight }}
          transition={lidTransition(order.bottom)}
          onAnimationComplete={() => order.bottom === 1 && onLidDone()}
        />
      </div>
    </>
  );
}

// One page: shown, leaving, or mounted unseen until it enters. The page is
// rendered once per location: the curtain's own phase changes (four in
// every change of page) do not render it again.
function PageHolder({
  location,
  stage,
  covered,
  first,
  reduced,
  duration,
  render,
  onEntered,
  onLeft,
}: {
  location: Location;
  stage: Stage;
  covered: boolean;
  first: boolean;
  reduced: boolean;
  duration: number;
  render: (location: Location) => ReactNode;
  onEntered: (path: string) => void;
  onLeft: (path: string) => void;
}) {
  const page = useMemo(() => render(location), [render, location]);
  const motionSet = reduced ? PAGE_FADE : PAGE_MOTION;
  const target = motionSet[stage];
  const classes = ['page-holder', stage === 'ready' && 'unseen', covered && 'covered'].filter(Boolean).join(' ');
  // Likewise a page has left or entered when its time is up.
  const [mountedIn] = useState(stage === 'in');
  useEffect(() => {
    if (stage === 'ready' || (stage === 'in' && mountedIn)) return;
    const timer = setTimeout(() => (stage === 'in' ? onEntered : onLeft)(location.pathname), duration * 1000);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stage]);
  return (
    <motion.div
      className={classes}
      inert={stage !== 'in'}
      // The first page of the window is there from the start.
      initial={first ? false : motionSet.ready}
      animate={target}
      transition={{ duration, ease: PAGE_EASE }}
      onAnimationComplete={(definition) => {
        if (definition !== target) return;
        if (stage === 'in') onEntered(location.pathname);
        else if (stage === 'out') onLeft(location.pathname);
      }}
    >
      {page}
    </motion.div>
  );
}
