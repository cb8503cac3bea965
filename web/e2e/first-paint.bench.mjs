// From process start to the first contentful paint: the launcher against a
// bare WebKitGTK window showing a static page (bench/window), launched in
// turn under the same driver, under Xvfb. Also the launcher's own page
// clock: from the page's start to its first paint. Run by bench/run.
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

async function measure(start) {
  const home = makeHome();
  const session = await start(home);
  try {
    const [program] = children(session.driverPid);
    const paint = await firstPaint(session.driver);
    return { fromStart: paint.epoch - startEpochMs(program), page: paint.page };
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
