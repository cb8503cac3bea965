// The two lids that close over the main content area on every navigation
// and open again once the next page has entered.
import { AnimatePresence, motion } from 'motion/react';
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useLocation, useNavigate, type Location } from 'react-router';
import { PAGE_TRANSITION_EVENT } from '../lib/events';
import { usePrefersReducedMotion } from '../lib/visibility';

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
  const setPhaseBoth = (next: CurtainPhase) => {
    phaseRef.current = next;
    setPhase(next);
  };

  // The page is rendered once per location: the curtain's own phase changes
  // (four in every change of page) do not render the page again.
  const page = useMemo(() => render(location), [render, location]);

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
  }, [location.pathname, measure]);

  const onLidDone = () => {
    const now = phaseRef.current;
    if (now === 'closing') {
      const target = pending.current;
      if (target) {
        setPhaseBoth('waiting');
        startTransition(() => navigate(target));
      } else {
        setPhaseBoth('opening');
      }
    } else if (now === 'opening') {
      pending.current = null;
      setPhaseBoth('idle');
    }
  };

  const onPageEntered = (path: string) => {
    if (phaseRef.current === 'waiting' && pending.current === path) {
      pending.current = null;
      setPhaseBoth('opening');
    }
  };

  // A lid animation that never reports its end (nothing to animate, a
  // frame of zero height) must not leave the curtain shut.
  useEffect(() => {
    if (phase === 'idle') return;
    const timer = setTimeout(() => {
      if (phaseRef.current === 'waiting') {
        pending.current = null;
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
  const lidSeconds = reduced ? 0.16 : 0.32;
  const lidDelay = reduced ? 0 : 0.025;
  const lidTransition = (n: number) => ({ duration: lidSeconds, ease: EASE, delay: lidDelay * n });
  const pageDuration = reduced ? 0.14 : phase === 'idle' ? 0.38 : 0.16;
  // The animations' own time of a change of page: both lids closed, the old
  // page out, the new one in (at the transition's pace), both lids open.
  const transitionSeconds = 2 * (lidSeconds + lidDelay) + 2 * (reduced ? 0.14 : 0.16);
  const pageMotion = reduced
    ? { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 } }
    : {
        initial: { opacity: 0, y: 16, scale: 0.992 },
        animate: { opacity: 1, y: 0, scale: 1 },
        exit: { opacity: 0, y: -10, scale: 1.004 },
      };

  return (
    <>
      <motion.div
        className="page-backdrop"
        key={`bg-${location.pathname}`}
        initial={{ opacity: 0, scale: 0.98 }}
        animate={{ opacity: 1, scale: 1 }}
        transition={{ duration: phase === 'idle' ? 0.46 : 0.18 }}
        aria-hidden="true"
      />
      <AnimatePresence mode="wait" initial={false}>
        <motion.div
          key={location.pathname}
          className="page-holder"
          {...pageMotion}
          transition={{ duration: pageDuration, ease: PAGE_EASE }}
          onAnimationComplete={(definition) => {
            if (definition === 'animate' || (typeof definition === 'object' && definition && 'opacity' in definition && definition.opacity === 1)) {
              onPageEntered(location.pathname);
            }
          }}
        >
          {page}
        </motion.div>
      </AnimatePresence>
      <div
        className="curtain"
        data-curtain-phase={phase}
        data-curtain-direction={direction}
        data-transition-ms={Math.round(transitionSeconds * 1000)}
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
