import { describe, expect, it } from 'vitest';
import { FLAT_HEIGHT, FLAT_WIDTH, flatSkinParts } from './skinFlat';

describe('flat skin parts', () => {
  it.each([64, 32])('covers the whole %i-high texture’s body without leaving the 16 x 32 canvas', (height) => {
    const covered = new Set<string>();
    for (const p of flatSkinParts(height)) {
      expect(p.sx + p.w).toBeLessThanOrEqual(64);
      expect(p.sy + p.h).toBeLessThanOrEqual(height);
      expect(p.dx + p.w).toBeLessThanOrEqual(FLAT_WIDTH);
      expect(p.dy + p.h).toBeLessThanOrEqual(FLAT_HEIGHT);
      for (let x = p.dx; x < p.dx + p.w; x += 1) for (let y = p.dy; y < p.dy + p.h; y += 1) covered.add(`${x},${y}`);
    }
    // Head 8 x 8, body 8 x 12, two arms and two legs of 4 x 12.
    expect(covered.size).toBe(64 + 96 + 4 * 48);
  });

  it.each<[string, number, Partial<ReturnType<typeof flatSkinParts>[number]>]>([
    ['the face', 64, { sx: 8, sy: 8, dx: 4, dy: 0, mirror: false }],
    ['the left arm of a modern texture', 64, { sx: 36, sy: 52, dx: 12, dy: 8, mirror: false }],
    ['the left arm of an old texture, mirrored from the right', 32, { sx: 44, sy: 20, dx: 12, dy: 8, mirror: true }],
    ['the left leg of an old texture, mirrored from the right', 32, { sx: 4, sy: 20, dx: 8, dy: 20, mirror: true }],
  ])('%s', (_name, height, expected) => {
    expect(flatSkinParts(height)).toContainEqual(expect.objectContaining(expected));
  });

  it('draws the outer layers after the faces they cover', () => {
    const parts = flatSkinParts(64);
    const face = parts.findIndex((p) => p.sx === 8 && p.sy === 8);
    const hat = parts.findIndex((p) => p.sx === 40 && p.sy === 8);
    expect(hat).toBeGreaterThan(face);
  });
});
