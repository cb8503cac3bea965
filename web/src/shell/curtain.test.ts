import { describe, expect, it } from 'vitest';
import { previewSize } from '../account/SkinPreview3D';
import { lidOrder } from './PageCurtain';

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
