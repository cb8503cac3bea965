import { describe, expect, it } from 'vitest';
import { diskWords, fallbackNotice, notice } from './errors';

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

describe('fallback notice', () => {
  const full = 'The disk holding /home/p/.local/share/com.velmora.client is full: free some space and try again.';
  it.each<[unknown, string, string | null]>([
    // The page's text leads; the backend's plain words stay beneath it.
    [full, 'Could not save launcher settings.', full],
    ['No space left on device (os error 28)', 'Could not save launcher settings.', 'No space left on device (os error 28)'],
    // An Error object's own message leads and is not repeated.
    [new Error('Settings answer was malformed.'), 'Settings answer was malformed.', null],
    [undefined, 'Could not save launcher settings.', null],
    ['', 'Could not save launcher settings.', null],
  ])('%j', (error, text, detail) => {
    expect(fallbackNotice(error, 'Could not save launcher settings.')).toEqual({ text, detail });
  });
});

describe('disk words', () => {
  it.each<[unknown, string | null]>([
    ['The disk holding /d/a b is full: free some space and try again.', 'The disk holding /d/a b is full: free some space and try again.'],
    [
      '1.20.1 Fabric 0.16.9: The disk holding /d/v is read-only: make it writable and try again.',
      'The disk holding /d/v is read-only: make it writable and try again.',
    ],
    [
      new Error('download of http://h/x.jar failed: The disk holding /d is full: free some space and try again. (2 of 3)'),
      'The disk holding /d is full: free some space and try again.',
    ],
    ['No space left on device (os error 28)', null],
    ['The disk holding /d is fine', null],
    [null, null],
  ])('%j', (error, words) => {
    expect(diskWords(error)).toBe(words);
  });
});
