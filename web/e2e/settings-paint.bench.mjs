// Time from pressing the title bar's Settings button to the Settings page's
// first painted frame (page curtain included), under Xvfb, median of several
// launches; the first opening of each launch, so the page's code is fetched
// too. Run by bench/run.
import { measureLaunches, waitFor } from './harness.mjs';

const runs = Number(process.env.RUNS ?? 5);
const { times, median } = await measureLaunches(runs, async (driver) => {
  await waitFor(
    () => driver.executeScript(`return !!document.querySelector('[data-page="home"]') && !document.querySelector('[data-testid="start-splash"]')`),
    {
      timeout: 30_000,
    },
  );
  await driver.sleep(500);
  await driver.executeScript(`window.__openedAt = performance.now(); document.querySelector('[aria-label="Open settings"]').click();`);
  // The page marks the frame after its first render.
  return waitFor(
    () => driver.executeScript(`const m = performance.getEntriesByName('velmora:settings-painted')[0]; return m ? m.startTime - window.__openedAt : null;`),
    { timeout: 30_000, interval: 50 },
  );
});
console.log(
  `settings first paint after opening: median ${median.toFixed(0)} ms over ${runs} launches (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`,
);
