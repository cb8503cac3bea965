import { describe, expect, it } from 'vitest';
import { createIdleTracker, createPointerFilter, type IdleClock } from './visibility';

function fakeClock() {
  let now = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let next = 1;
  const clock: IdleClock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = next++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (handle) => {
      timers = timers.filter((t) => t.id !== handle);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    const due = timers.filter((t) => t.at <= now);
    timers = timers.filter((t) => t.at > now);
    for (const t of due) t.fn();
  };
  return { clock, advance };
}

describe('idle tracker', () => {
  it('goes idle after 12 s without activity and wakes on the next one', () => {
    const { clock, advance } = fakeClock();
    const changes: boolean[] = [];
    const t = createIdleTracker((v) => changes.push(v), clock);
    t.start();
    advance(11_999);
    expect(t.idle).toBe(false);
    advance(1);
    expect(t.idle).toBe(true);
    t.activity();
    expect(changes).toEqual([true, false]);
  });

  it('counts activity at most every 250 ms while awake', () => {
    const { clock, advance } = fakeClock();
    const t = createIdleTracker(() => {}, clock);
    t.start();
    advance(300);
    t.activity(); // restarts the 12 s
    advance(100);
    t.activity(); // ignored: too soon
    advance(11_900);
    expect(t.idle).toBe(true);
  });

  it('is idle at once while hidden and awake when shown again', () => {
    const { clock, advance } = fakeClock();
    const t = createIdleTracker(() => {}, clock);
    t.start();
    advance(10);
    t.hidden();
    expect(t.idle).toBe(true);
    advance(60_000);
    t.activity();
    expect(t.idle).toBe(false);
  });
});

describe('pointer filter', () => {
  it('counts a pointer move only when the pointer has moved', () => {
    const moved = createPointerFilter();
    const seen = [
      { type: 'pointermove', screenX: 10, screenY: 20 },
      { type: 'pointermove', screenX: 10, screenY: 20 },
      { type: 'pointermove', screenX: 11, screenY: 20 },
      { type: 'keydown' },
      { type: 'pointermove', screenX: 11, screenY: 20 },
      { type: 'scroll' },
    ].map((event) => moved(event));
    expect(seen).toEqual([true, false, true, true, false, true]);
  });
});
