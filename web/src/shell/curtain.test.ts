import { describe, expect, it } from 'vitest';
import { previewSize } from '../account/SkinPreview3D';
import { curtainTimes, lidOrder } from './PageCurtain';
import { initialSlots, pageSlots, slotPages, type PageSlots, type SlotEvent } from './pageSlots';

describe('curtain lid order', () => {
  it.each([
    ['closing', 'forward', { top: 0, bottom: 1 }],
    ['waiting', 'forward', { top: 0, bottom: 1 }],
    ['closing', 'backward', { top: 1, bottom: 0 }],
    ['opening', 'forward', { top: 1, bottom: 0 }],
    ['opening', 'backward', { top: 0, bottom: 1 }],
  ] as const)('%s %s', (phase, direction, order) => {
    expect(lidOrder(phase, direction)).toEqual(order);
  });
});

describe('curtain timings', () => {
  it.each([
    // reduced motion, phase: both lids' time, a page's, the planned change of page
    [false, 'closing', 0.345, 0.16, 1.01],
    [false, 'idle', 0.345, 0.38, 1.01],
    [true, 'waiting', 0.16, 0.14, 0.6],
  ] as const)('reduced %s, %s', (reduced, phase, lids, page, change) => {
    const times = curtainTimes(reduced, phase);
    expect(times.lids).toBeCloseTo(lids, 6);
    expect(times.page).toBeCloseTo(page, 6);
    expect(times.change).toBeCloseTo(change, 6);
  });

  it('counts the lids shut or open only once the later lid has moved', () => {
    for (const reduced of [false, true]) {
      const { lid, lidDelay, lids } = curtainTimes(reduced, 'closing');
      const later = Math.max(lidOrder('closing', 'forward').top, lidOrder('closing', 'forward').bottom);
      expect(lids).toBeCloseTo(lidDelay * later + lid, 6);
    }
  });
});

describe('skin preview size', () => {
  it.each([
    [0, 300, null],
    [200, -1, null],
    [100.4, 100.6, { width: 160, height: 180 }],
    [260.6, 320, { width: 261, height: 320 }],
  ])('%s x %s', (w, h, size) => {
    expect(previewSize(w, h)).toEqual(size);
  });
});

describe('pages held by the curtain', () => {
  const at = (pathname: string) => ({ pathname });
  type L = ReturnType<typeof at>;
  const run = (start: string, events: SlotEvent<L>[]) => events.reduce(pageSlots<L>, initialSlots(at(start)));
  const seen = (slots: PageSlots<L>) => slotPages(slots).map(({ location, stage }) => `${location.pathname}:${stage}`);

  it.each([
    ['nothing happened', [], ['/:in']],
    ['a change accepted: the next page mounted unseen', [{ type: 'prepare', location: at('/versions') }], ['/:in', '/versions:ready']],
    [
      'the lids closed: the shown page leaves before the router moves',
      [
        { type: 'prepare', location: at('/versions') },
        { type: 'cover', location: at('/versions') },
      ],
      ['/:out', '/versions:ready'],
    ],
    [
      'the router catching up changes nothing',
      [
        { type: 'prepare', location: at('/versions') },
        { type: 'cover', location: at('/versions') },
        { type: 'arrive', location: at('/versions') },
      ],
      ['/:out', '/versions:ready'],
    ],
    [
      'the old page has left: the next one enters',
      [
        { type: 'prepare', location: at('/versions') },
        { type: 'cover', location: at('/versions') },
        { type: 'left', path: '/' },
      ],
      ['/versions:in'],
    ],
    [
      'a leave reported for another page changes nothing',
      [
        { type: 'cover', location: at('/versions') },
        { type: 'left', path: '/bedrock' },
      ],
      ['/:out', '/versions:ready'],
    ],
    [
      'a second change while closing replaces the prepared page',
      [
        { type: 'prepare', location: at('/versions') },
        { type: 'prepare', location: at('/bedrock') },
      ],
      ['/:in', '/bedrock:ready'],
    ],
    [
      'a change of path the curtain did not make drops the prepared page',
      [
        { type: 'prepare', location: at('/versions') },
        { type: 'arrive', location: at('/setting') },
      ],
      ['/:out', '/setting:ready'],
    ],
    ['preparing the page that is shown mounts nothing', [{ type: 'prepare', location: at('/') }], ['/:in']],
    [
      'back to the page still leaving: it comes back in and the other is dropped',
      [
        { type: 'arrive', location: at('/versions') },
        { type: 'arrive', location: at('/') },
      ],
      ['/:in'],
    ],
    [
      'a change while one page is still leaving keeps it leaving and replaces the next',
      [
        { type: 'arrive', location: at('/versions') },
        { type: 'arrive', location: at('/bedrock') },
      ],
      ['/:out', '/bedrock:ready'],
    ],
    [
      'a stuck leave cleared by the fallback',
      [
        { type: 'cover', location: at('/versions') },
        { type: 'left', path: null },
      ],
      ['/versions:in'],
    ],
  ] as [string, SlotEvent<L>[], string[]][])('%s', (_name, events, pages) => {
    expect(seen(run('/', events))).toEqual(pages);
  });

  it('keeps the prepared page itself (not a copy) as the page that enters', () => {
    const prepared = at('/versions');
    const slots = run('/', [
      { type: 'prepare', location: prepared },
      { type: 'cover', location: at('/versions') },
      { type: 'arrive', location: at('/versions') },
      { type: 'left', path: '/' },
    ]);
    expect(slots.entering).toBe(prepared);
  });

  it('keeps each page in its place from prepared to shown', () => {
    let slots = initialSlots(at('/'));
    const order: string[][] = [];
    for (const event of [
      { type: 'prepare', location: at('/versions') },
      { type: 'cover', location: at('/versions') },
      { type: 'left', path: '/' },
    ] as SlotEvent<L>[]) {
      slots = pageSlots(slots, event);
      order.push(slotPages(slots).map((p) => p.location.pathname));
    }
    expect(order).toEqual([['/', '/versions'], ['/', '/versions'], ['/versions']]);
  });
});
