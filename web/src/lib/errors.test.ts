import { describe, expect, it } from 'vitest';
import { notice } from './errors';

describe('notice', () => {
  it.each<[unknown, string | null]>([
    ['No active account found', 'No active account found'],
    [new Error('spawn failed'), 'spawn failed'],
    ['  ', null],
    [{ code: 3 }, null],
    ['Launch failed.', null],
  ])('detail of %j', (detail, expected) => {
    expect(notice('Launch failed.', detail)).toEqual({ text: 'Launch failed.', detail: expected });
  });
});
