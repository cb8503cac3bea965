// Field-by-field equality used to keep the held object when a poll brings
// nothing new, so the page does not redraw.

export function sameFields<T extends object>(a: T | null | undefined, b: T | null | undefined, keys: readonly (keyof T)[]): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return keys.every((key) => Object.is(a[key] ?? null, b[key] ?? null));
}

export function sameList<T extends object>(a: readonly T[] | null | undefined, b: readonly T[] | null | undefined, keys: readonly (keyof T)[]): boolean {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  return a.every((item, index) => sameFields(item, b[index], keys));
}

// Answers the held value when equal, so a state setter is a no-op.
export function keepIfSame<T>(held: T, next: T, equal: (a: T, b: T) => boolean): T {
  return equal(held, next) ? held : next;
}
