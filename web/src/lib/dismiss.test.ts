import { describe, expect, it } from 'vitest';
import { watchDismiss } from './dismiss';

const press = (type: string, key?: string) => Object.assign(new Event(type), { key });

describe('dismissing a panel', () => {
  it.each<[string, Event, boolean, boolean]>([
    ['a press outside', press('pointerdown'), false, true],
    ['a press inside', press('pointerdown'), true, false],
    ['Escape', press('keydown', 'Escape'), true, true],
    ['another key', press('keydown', 'Enter'), false, false],
    ['a pointer move outside', press('pointermove'), false, false],
  ])('%s', (_name, event, inside, closes) => {
    const source = new EventTarget();
    let closed = 0;
    watchDismiss(
      source,
      () => inside,
      () => closed++,
    );
    source.dispatchEvent(event);
    expect(closed).toBe(closes ? 1 : 0);
  });

  it('stops listening once stopped', () => {
    const source = new EventTarget();
    let closed = 0;
    const stop = watchDismiss(
      source,
      () => false,
      () => closed++,
    );
    stop();
    source.dispatchEvent(press('pointerdown'));
    source.dispatchEvent(press('keydown', 'Escape'));
    expect(closed).toBe(0);
  });
});
