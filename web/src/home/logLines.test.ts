import { describe, expect, it } from 'vitest';
import { EMPTY_LOG_TEXT, lineTone, logLines, splitPrefix } from './logLines';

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
