// How the launch console turns a log text into coloured lines.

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

// The last 500 lines of the text; each id is the session id and the line's
// number in the whole text, so ids stay put while the tail moves.
export function logLines(text: string | null | undefined, sessionId: string | null | undefined): LogLine[] {
  const source = text == null || text === '' ? EMPTY_LOG_TEXT : text;
  const parts = source.split('\n').map((part) => (part.endsWith('\r') ? part.slice(0, -1) : part));
  // A final line feed ends the last line; it does not start another one.
  if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop();
  const first = Math.max(0, parts.length - MAX_SHOWN_LINES);
  const owner = sessionId || 'session';
  const lines: LogLine[] = [];
  for (let index = first; index < parts.length; index += 1) {
    const raw = parts[index];
    const { prefix, message } = splitPrefix(raw);
    lines.push({ id: `${owner}:${index}`, prefix, message, tone: lineTone(raw) });
  }
  return lines;
}
