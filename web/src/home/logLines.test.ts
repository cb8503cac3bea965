import { describe, expect, it } from 'vitest';
import { EMPTY_LOG_TEXT, followLog, lineTone, logLines, splitPrefix, type FollowedLog } from './logLines';
import type { LaunchLogSession } from '../lib/records';

describe('splitPrefix', () => {
  it.each([
    ['[12:01:02] [Render thread/INFO]: Setting user: Steve', '[12:01:02] [Render thread/INFO]:', 'Setting user: Steve'],
    ['[12:01:02][main/WARN] no colon here', '[12:01:02][main/WARN]', 'no colon here'],
    ['[only]', '[only]', ''],
    ['Launcher: starting java', 'Launcher:', 'starting java'],
    ['Velmora Client Log:   spaced', 'Velmora Client Log:', 'spaced'],
    ['http://example.test', 'http:', '//example.test'],
    ['mod-loader: dash breaks it', null, 'mod-loader: dash breaks it'],
    ['9 lives: digits first', null, '9 lives: digits first'],
    ['a'.repeat(49) + ': too long', null, 'a'.repeat(49) + ': too long'],
    ['a'.repeat(48) + ': just fits', 'a'.repeat(48) + ':', 'just fits'],
    ['plain line', null, 'plain line'],
  ])('%s', (line, prefix, message) => {
    expect(splitPrefix(line)).toEqual({ prefix, message });
  });
});

describe('lineTone', () => {
  it.each([
    ['   ', 'muted'],
    ['', 'muted'],
    ['\tat net.minecraft.Main.main(Main.java:10)', 'stack'],
    ['Caused by: java.io.IOException: broken', 'stack'],
    ['CAUSED BY: something', 'stack'],
    ['[12:00:00] [main/ERROR]: boom', 'error'],
    ['Exception in thread "main"', 'error'],
    ['java.lang.NullPointerException thrown', 'normal'],
    ['Could not find the main class', 'error'],
    ['Incompatible mods found!', 'error'],
    ['Duplicate mod ids were found', 'error'],
    ['found a duplicate', 'normal'],
    ['Process exited with code 1', 'error'],
    ['Process exit with code 0', 'normal'],
    ['exited with code   137', 'error'],
    ['[main/WARN]: Ignoring option', 'warning'],
    ['API is deprecated', 'warning'],
    ['value outside of range', 'warning'],
    ['warnings are fine', 'normal'],
    ['Loading 42 mods', 'normal'],
    ['errorless run', 'normal'],
  ])('%j is %s', (line, tone) => {
    expect(lineTone(line)).toBe(tone);
  });
});

describe('logLines', () => {
  it('keeps the last 500 lines with ids counted in the whole text', () => {
    const text = Array.from({ length: 2000 }, (_, i) => `line ${i}`).join('\n');
    const lines = logLines(text, 'abc');
    expect(lines).toHaveLength(500);
    expect(lines[0]).toMatchObject({ id: 'abc:1500', message: 'line 1500' });
    expect(lines[499]).toMatchObject({ id: 'abc:1999', message: 'line 1999' });
    const more = logLines(`${text}\nline 2000\n`, 'abc');
    expect(more[0].id).toBe('abc:1501');
    expect(more[498].id).toBe('abc:1999');
    expect(more[499]).toMatchObject({ id: 'abc:2000', message: 'line 2000' });
  });

  it('drops carriage returns and names lines without a session "session"', () => {
    const lines = logLines('one\r\ntwo\r\n', null);
    expect(lines.map((l) => [l.id, l.message])).toEqual([
      ['session:0', 'one'],
      ['session:1', 'two'],
    ]);
  });

  it('shows the placeholder when there is no text yet', () => {
    expect(logLines('', 's')[0]).toMatchObject({ prefix: '[SYSTEM]', message: 'Initializing stream...' });
    expect(EMPTY_LOG_TEXT).toBe('[SYSTEM] Initializing stream...');
  });
});

describe('followLog', () => {
  const session = (size: number): LaunchLogSession => ({
    id: 's',
    profile_id: 'p',
    display_name: 'P',
    game_version: '1.20.1',
    loader_id: 'fabric',
    started_at_ms: 1,
    finished_at_ms: null,
    status: 'running',
    exit_code: null,
    log_path: '/logs/s.log',
    size_bytes: size,
  });
  const chunk = (content: string, start: number, end = start + new TextEncoder().encode(content).length) => ({ session: session(end), content, start, end });
  const shown = (log: FollowedLog) => log.lines.map((l) => `${l.id} ${l.prefix ?? ''}${l.message}`);

  it('appends what was written since the last read, a line still being written replaced by its whole text', () => {
    const first = followLog(null, 's', chunk('[A] one\n[B] tw', 0));
    expect(shown(first)).toEqual(['s:0 [A]one', 's:1 [B]tw']);
    expect(first).toMatchObject({ partial: '[B] tw', next: 2, end: 14, truncated: false });
    const second = followLog(first, 's', chunk('o\nthree\r\n', 14));
    expect(shown(second)).toEqual(['s:0 [A]one', 's:1 [B]two', 's:2 three']);
    expect(second).toMatchObject({ partial: null, next: 3, end: 23 });
    // Earlier rows are the same objects: their rows need no new render.
    expect(second.lines[0]).toBe(first.lines[0]);
    const third = followLog(second, 's', chunk('four\n', 23));
    expect(shown(third).at(-1)).toBe('s:3 four');
  });

  it('answers the held log when nothing was written, a copy when only the session changed', () => {
    const held = followLog(null, 's', chunk('one\n', 0));
    expect(followLog(held, 's', chunk('', 4))).toBe(held);
    const grown = followLog(held, 's', { ...chunk('', 4), session: { ...session(4), status: 'exited' } });
    expect(grown).not.toBe(held);
    expect(grown.session.status).toBe('exited');
    expect(grown.lines).toBe(held.lines);
  });

  it('starts again for another session, a read past a gap, or a log written anew', () => {
    const held = followLog(null, 's', chunk('one\ntwo\n', 0));
    const gap = followLog(held, 's', chunk('late\n', 500));
    expect(shown(gap)).toEqual(['s:0 late']);
    expect(gap.truncated).toBe(true);
    const anew = followLog(held, 's', chunk('fresh\n', 0));
    expect(shown(anew)).toEqual(['s:0 fresh']);
    expect(anew.truncated).toBe(false);
    const other = followLog(held, 't', chunk('else\n', 8));
    expect(shown(other)).toEqual(['t:0 else']);
    expect(other.truncated).toBe(true);
  });

  it('keeps at most the newest lines, ids counting on', () => {
    let log = followLog(null, 's', chunk('a\nb\nc\n', 0), 3);
    log = followLog(log, 's', chunk('d\ne\n', log.end), 3);
    expect(shown(log)).toEqual(['s:2 c', 's:3 d', 's:4 e']);
    expect(log.truncated).toBe(true);
  });
});
