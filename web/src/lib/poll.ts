// Chained polls: the next call is scheduled only when the previous answer
// has arrived, and a restart drops whatever the old chain still delivers.
import { useEffect, useRef } from 'react';

// One step of a poll: does its call, stores what it got (only while
// `alive()`), and answers the delay before the next step, or null to stop.
export type PollStep = (alive: () => boolean) => Promise<number | null>;

export function usePoll(step: PollStep, enabled: boolean, restartKeys: readonly unknown[], initialDelay = 0): void {
  const latest = useRef(step);
  latest.current = step;
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const isAlive = () => alive;
    const run = async () => {
      let next: number | null = null;
      try {
        next = await latest.current(isAlive);
      } catch (error) {
        // A step handles its own failures; anything left ends the chain.
        console.error(error);
        next = null;
      }
      if (alive && next !== null) timer = setTimeout(run, next);
    };
    timer = setTimeout(run, initialDelay);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, ...restartKeys]);
}

// A counter for "only the latest request may store its answer".
export function useLatest() {
  const counter = useRef(0);
  return {
    next: () => ++counter.current,
    isLatest: (n: number) => n === counter.current,
    drop: () => {
      counter.current += 1;
    },
  };
}
