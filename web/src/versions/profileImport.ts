// The import dialog's rules, apart from its markup.
import type { InstalledVersion } from '../lib/records';

export interface ImportState {
  open: boolean;
  importing: boolean;
  error: string | null;
  imported: InstalledVersion | null;
}

export const INITIAL_IMPORT: ImportState = { open: false, importing: false, error: null, imported: null };

// The submit button waits for a path that is more than blanks.
export function importBlocked(path: string, importing: boolean): boolean {
  return importing || path.trim() === '';
}

// A failed import shows the backend's own words: an Error's message, else
// the rejection as text.
export function importErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function importedNotice(version: InstalledVersion): string {
  return `Imported ${version.display_name}. You can choose it from your version list.`;
}

// The picker's answer becomes the path only when it is a text.
export function pickedPath(answer: unknown, current: string): string {
  return typeof answer === 'string' ? answer : current;
}
