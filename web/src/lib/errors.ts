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
