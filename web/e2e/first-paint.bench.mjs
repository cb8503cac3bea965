// From process start to the first contentful paint: the launcher against a
// bare WebKitGTK window showing a static page (bench/window), launched in
// turn under the same driver, under Xvfb. Also the launcher's own page
// clock: from the page's start to its first paint, and to the start splash
// closing with no updater configured (it begins to fade out, and it is gone).
// Run by bench/run.
import { makeHome, startBareWindow, startLauncher, waitFor } from './harness.mjs';
import { goalLine, spread, startEpochMs, children, median } from './processes.mjs';

const runs = Number(process.env.RUNS ?? 5);

// The first contentful paint as UNIX milliseconds and on the page clock.
async function firstPaint(driver) {
  return waitFor(
    () =>
      driver.executeScript(`
        const paint = performance.getEntriesByName('first-contentful-paint')[0];
        return paint ? { epoch: performance.timeOrigin + paint.startTime, page: paint.startTime } : null;`),
    { timeout: 30_000, interval: 50, message: 'the first contentful paint' },
  );
}

// Watches the start splash from the page's first moments: on the page clock,
// when it began to fade out and when it was gone.
const WATCH_SPLASH = `
  if (location.protocol !== 'velmora:') return null;
  if (!window.__splash) {
    const seen = { shown: false, fading: null, gone: null };
    window.__splash = seen;
    const look = () => {
      const splash = document.querySelector('[data-testid="start-splash"]');
      if (splash) {
        seen.shown = true;
        if (seen.fading === null && Number(getComputedStyle(splash).opacity) < 1) seen.fading = performance.now();
        requestAnimationFrame(look);
      } else if (seen.shown && seen.gone === null) {
        seen.gone = performance.now();
        if (seen.fading === null) seen.fading = seen.gone;
      } else if (!seen.shown) requestAnimationFrame(look);
    };
    look();
  }
  return window.__splash;`;

async function splashClose(driver) {
  return waitFor(
    async () => {
      const seen = await driver.executeScript(WATCH_SPLASH);
      return seen && seen.gone !== null ? seen : null;
    },
    { timeout: 30_000, interval: 20, message: 'the splash to close' },
  );
}

async function measure(start) {
  const home = makeHome();
  const session = await start(home);
  try {
    const [program] = children(session.driverPid);
    const splash = session.watchSplash ? await splashClose(session.driver) : null;
    const paint = await firstPaint(session.driver);
    return { fromStart: paint.epoch - startEpochMs(program), page: paint.page, splash };
  } finally {
    await session.stop();
    home.cleanup();
  }
}

const bare = [];
const launcher = [];
for (let i = 0; i < runs; i += 1) {
  bare.push(await measure((home) => startBareWindow(home)));
  launcher.push(await measure((home) => startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' } })));
}
const bareStart = bare.map((m) => m.fromStart);
const launcherStart = launcher.map((m) => m.fromStart);
console.log(`bare window, process start to first contentful paint: ${spread(bareStart)} ms`);
console.log(`launcher, process start to first contentful paint: ${spread(launcherStart)} ms`);
console.log(`launcher, page start to first contentful paint (page clock): ${spread(launcher.map((m) => m.page))} ms`);
const difference = median(launcherStart) - median(bareStart);
console.log(goalLine('first-paint-minus-bare-ms', `${median(launcherStart).toFixed(0)} ms`, `${median(bareStart).toFixed(0)} ms`, difference, 150, 0));

// The splash in launches of its own: the watcher runs in the page from its
// first moments and would slow the first paint measured above.
for (let i = 0; i < runs; i += 1) {
  launcher[i].splash = (
    await measure(async (home) => ({
      ...(await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' }, capabilities: { pageLoadStrategy: 'none' } })),
      watchSplash: true,
    }))
  ).splash;
}
// No updater is configured here: the splash's own minimum (900 ms from the
// page's first paint) and its 180 ms, then its fade.
const fading = launcher.map((m) => m.splash.fading);
console.log(
  `launcher, page start to the splash beginning to fade out (page clock): ${spread(fading)} ms; gone: ${spread(launcher.map((m) => m.splash.gone))} ms`,
);
console.log(goalLine('splash-close-after-page-start-ms', `${median(fading).toFixed(0)} ms`, 'the page start', median(fading), 1300, 0));
