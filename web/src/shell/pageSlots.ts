// Which pages the curtain holds mounted, and in which stage: the page shown
// (or about to enter), the page leaving, and the page the curtain is taking
// the user to, mounted unseen while the lids close so that its first render
// and layout are done by the time it enters.

export interface SlotLocation {
  pathname: string;
}

export interface PageSlots<L extends SlotLocation> {
  // The page shown, or the next one, entering once `leaving` has left.
  entering: L;
  leaving: L | null;
  // Mounted unseen ahead of the change of page.
  prepared: L | null;
}

export type SlotEvent<L extends SlotLocation> =
  // A change of page was accepted: mount its page unseen.
  | { type: 'prepare'; location: L }
  // The lids have closed over a change to `location`: the shown page leaves.
  | { type: 'cover'; location: L }
  // The router's location changed.
  | { type: 'arrive'; location: L }
  // The leaving page has finished leaving (`path` null: whichever it was).
  | { type: 'left'; path: string | null };

export type Stage = 'in' | 'out' | 'ready';

export function initialSlots<L extends SlotLocation>(location: L): PageSlots<L> {
  return { entering: location, leaving: null, prepared: null };
}

// The next page takes the prepared one's place when it is the same path, so
// what was mounted ahead is what enters.
function next<L extends SlotLocation>(slots: PageSlots<L>, location: L): PageSlots<L> {
  const { entering, leaving, prepared } = slots;
  if (location.pathname === entering.pathname) return { entering, leaving, prepared: null };
  const target = prepared && prepared.pathname === location.pathname ? prepared : location;
  // Back to the page that is still leaving: it stays and comes back in.
  if (leaving && leaving.pathname === location.pathname) return { entering: leaving, leaving: null, prepared: null };
  return { entering: target, leaving: leaving ?? entering, prepared: null };
}

export function pageSlots<L extends SlotLocation>(slots: PageSlots<L>, event: SlotEvent<L>): PageSlots<L> {
  switch (event.type) {
    case 'prepare': {
      const path = event.location.pathname;
      if (path === slots.entering.pathname || path === slots.leaving?.pathname) {
        return slots.prepared ? { ...slots, prepared: null } : slots;
      }
      if (slots.prepared?.pathname === path) return slots;
      return { ...slots, prepared: event.location };
    }
    case 'cover':
      return next(slots, event.location);
    case 'arrive':
      // The curtain's own change has already been covered; the router
      // catching up changes nothing.
      if (event.location.pathname === slots.entering.pathname) return slots;
      return next(slots, event.location);
    case 'left':
      if (!slots.leaving || (event.path !== null && event.path !== slots.leaving.pathname)) return slots;
      return { ...slots, leaving: null };
  }
}

// The pages to mount, in a stable order (a page keeps its place from
// prepared to shown), each with its stage.
export function slotPages<L extends SlotLocation>(slots: PageSlots<L>): { location: L; stage: Stage }[] {
  const pages: { location: L; stage: Stage }[] = [];
  if (slots.leaving) pages.push({ location: slots.leaving, stage: 'out' });
  pages.push({ location: slots.entering, stage: slots.leaving ? 'ready' : 'in' });
  if (slots.prepared) pages.push({ location: slots.prepared, stage: 'ready' });
  return pages;
}
