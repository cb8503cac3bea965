// Poll delays of the panels, in milliseconds. "visible" means the document
// is shown and the window not minimized; "idle" is the 12 s idle flag;
// "pollingEnabled" is false while the window is being restored.

export function networkPollDelay(visible: boolean, idle: boolean): number {
  return visible && !idle ? 20_000 : 60_000;
}

export function splashPollDelay(visible: boolean): number {
  return visible ? 500 : 1800;
}

function floored(delay: number, pollingEnabled: boolean, floor: number): number {
  return pollingEnabled ? delay : Math.max(delay, floor);
}

export function launchPollDelay(visible: boolean, pollingEnabled: boolean): number {
  return floored(visible ? 850 : 2200, pollingEnabled, 3000);
}

// While the game runs the play panel only waits for it to end.
export function livePollDelay(visible: boolean, pollingEnabled: boolean): number {
  return floored(visible ? 3000 : 10_000, pollingEnabled, 5000);
}

export function activityPollDelay(o: { busy: boolean; visible: boolean; idle: boolean }): number {
  if (o.busy) return 1200;
  if (!o.visible) return 45_000;
  return o.idle ? 60_000 : 15_000;
}

export function consoleStatusDelay(o: { activeOrOpen: boolean; idle: boolean; pollingEnabled: boolean }): number {
  const base = o.activeOrOpen ? 1300 : o.idle ? 45_000 : 12_000;
  return floored(base, o.pollingEnabled, 5000);
}

export function consoleListDelay(o: { activeOrLive: boolean; idle: boolean; pollingEnabled: boolean }): number {
  const base = o.activeOrLive ? 2400 : o.idle ? 45_000 : 15_000;
  return floored(base, o.pollingEnabled, 5000);
}

export function consoleContentDelay(visible: boolean, pollingEnabled: boolean): number {
  return floored(visible ? 1200 : 3600, pollingEnabled, 5000);
}

export function loginPollDelay(visible: boolean): number {
  return visible ? 700 : 1800;
}

export function catalogPollDelay(visible: boolean): number {
  return visible ? 1800 : 8000;
}

// After a failed catalog read: slow, but never given up.
export function catalogRetryDelay(visible: boolean): number {
  return visible ? 10_000 : 30_000;
}

export function installPollDelay(visible: boolean): number {
  return visible ? 1200 : 4000;
}

// The next delay of a poll: the base after a changed answer (or the first),
// else twice the last delay, up to `ceiling` times the base.
export function backOff(last: number | null, changed: boolean, base: number, ceiling = 4): number {
  if (changed || last === null) return base;
  return Math.min(Math.max(last * 2, base), base * ceiling);
}
