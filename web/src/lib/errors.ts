// The two ways a page turns a failed call into display text.

// Error-text rule: the failure's own text when it has one, else the fallback.
// Backend rejections are plain strings, so this shows the backend's words.
export function getErrorMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  if (typeof error === 'string' && error.trim() !== '') return error;
  return fallback;
}

// Fallback-only rule: only an Error object's message is shown; everything
// else, the backend's plain error strings included, shows the page's text.
export function fallbackMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message !== '') return error.message;
  return fallback;
}

// The fallback-only rule for a page that keeps its own text: that text
// leads, and the backend's words (a full disk, say) stay beneath it.
export function fallbackNotice(error: unknown, fallback: string): Notice {
  return notice(fallbackMessage(error, fallback), error);
}

// The launcher's words for a full or read-only disk, wherever they sit in a
// failure's text (a download's text may wrap them).
const DISK_WORDS = /The disk holding .+? is (?:full: free some space|read-only: make it writable) and try again\./;

export function diskWords(error: unknown): string | null {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  return DISK_WORDS.exec(text)?.[0] ?? null;
}

// A fixed text with, where the backend said why, its own words beneath.
export interface Notice {
  text: string;
  detail: string | null;
}

export function notice(text: string, detail: unknown = null): Notice {
  const words = typeof detail === 'string' ? detail.trim() : detail instanceof Error ? detail.message.trim() : '';
  return { text, detail: words !== '' && words !== text ? words : null };
}
