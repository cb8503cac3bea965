// How the launch console turns a log text into coloured lines, and follows a
// growing log by appending what was written since its last read.
import type { LaunchLogChunk, LaunchLogSession } from '../lib/records';
import { sameSessions } from '../lib/sameness';

export type LogTone = 'muted' | 'stack' | 'error' | 'warning' | 'normal';

export interface LogLine {
  id: string;
  prefix: string | null;
  message: string;
  tone: LogTone;
}

export const MAX_SHOWN_LINES = 500;
export const EMPTY_LOG_TEXT = '[SYSTEM] Initializing stream...';

const BRACKET_PREFIX = /^((?:\[[^\]]*\][ \t]*)*\[[^\]]*\])(:?)[ \t]*([\s\S]*)$/;
const WORD_PREFIX = /^(\p{L}[\p{L} ]{0,47}):[ \t]*([\s\S]*)$/u;

export function splitPrefix(line: string): { prefix: string | null; message: string } {
  const bracket = BRACKET_PREFIX.exec(line);
  if (bracket) return { prefix: bracket[1] + bracket[2], message: bracket[3] };
  const word = WORD_PREFIX.exec(line);
  if (word) return { prefix: `${word[1]}:`, message: word[2] };
  return { prefix: null, message: line };
}

const ERROR_WORDS = /\b(?:exception|fatal|failed|failure|crash|error|could not|unable to|incompatible mods found)\b/;
const DUPLICATE_FOUND = /\bduplicate\b.*\bfound\b/;
const NONZERO_EXIT = /\bexit(?:ed)? with code\s*(?:[1-9]|-\d)/;
const WARNING_WORDS = /\b(?:warn|warning|deprecated|outside of range|ignoring|mismatch)\b/;

export function lineTone(line: string): LogTone {
  const trimmed = line.trim();
  if (trimmed === '') return 'muted';
  if (/^\s+at\s/.test(line) || trimmed.toLowerCase().startsWith('caused by:')) return 'stack';
  const lower = line.toLowerCase();
  if (ERROR_WORDS.test(lower) || DUPLICATE_FOUND.test(lower) || NONZERO_EXIT.test(lower)) return 'error';
  if (WARNING_WORDS.test(lower)) return 'warning';
  return 'normal';
}

function toLine(raw: string, owner: string, index: number): LogLine {
  const text = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
  const { prefix, message } = splitPrefix(text);
  return { id: `${owner}:${index}`, prefix, message, tone: lineTone(text) };
}

// The last 500 lines of the text; each id is the session id and the line's
// number in the whole text, so ids stay put while the tail moves.
export function logLines(text: string | null | undefined, sessionId: string | null | undefined): LogLine[] {
  const source = text == null || text === '' ? EMPTY_LOG_TEXT : text;
  const parts = source.split('\n');
  // A final line feed ends the last line; it does not start another one.
  if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop();
  const first = Math.max(0, parts.length - MAX_SHOWN_LINES);
  const owner = sessionId || 'session';
  const lines: LogLine[] = [];
  for (let index = first; index < parts.length; index += 1) lines.push(toLine(parts[index], owner, index));
  return lines;
}

// Lines a followed log keeps (the view renders only those in sight).
export const MAX_KEPT_LINES = 5000;

export interface FollowedLog {
  sessionId: string;
  session: LaunchLogSession;
  lines: LogLine[];
  // The raw text of the last line while its line feed has not been written.
  partial: string | null;
  // The number of the next line since the first one read: the line ids.
  next: number;
  // The byte offset to read from next time.
  end: number;
  // The start of the log is not among the lines.
  truncated: boolean;
}

// The log after a read from `held.end`: new lines appended (a line still
// being written is replaced by its longer text), at most `maxLines` kept.
// A read of another session, or one that does not start where the held
// lines end (more was written than one read takes, or the log was written
// anew), starts the lines again. Nothing new answers `held` itself.
export function followLog(held: FollowedLog | null, sessionId: string, chunk: LaunchLogChunk, maxLines = MAX_KEPT_LINES): FollowedLog {
  const continues = held !== null && held.sessionId === sessionId && chunk.start === held.end;
  if (continues && chunk.content === '') {
    return sameSessions([held.session], [chunk.session]) ? held : { ...held, session: chunk.session };
  }
  let lines: LogLine[] = [];
  let next = 0;
  let text = chunk.content;
  let truncated = chunk.start > 0;
  if (continues) {
    lines = held.lines;
    next = held.next;
    truncated = held.truncated;
    if (held.partial !== null) {
      lines = lines.slice(0, -1);
      next -= 1;
      text = held.partial + text;
    }
  }
  const owner = sessionId || 'session';
  const parts = text.split('\n');
  const last = parts.pop() ?? '';
  const added = parts.map((raw) => toLine(raw, owner, next++));
  if (last !== '') added.push(toLine(last, owner, next++));
  let all = lines.concat(added);
  if (all.length > maxLines) {
    all = all.slice(all.length - maxLines);
    truncated = true;
  }
  return { sessionId, session: chunk.session, lines: all, partial: last === '' ? null : last, next, end: chunk.end, truncated };
}

// What the view shows for a log without lines.
export const PLACEHOLDER_LINES: LogLine[] = logLines('', 'placeholder');
