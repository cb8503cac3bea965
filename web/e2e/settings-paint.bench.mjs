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
  // The first frame that draws the page: the page may be mounted earlier,
  // unseen, while the curtain closes.
  await driver.executeScript(`
    window.__openedAt = performance.now();
    window.__settingsDrawn = null;
    const look = () => {
      const page = document.querySelector('[data-page="settings"]');
      const holder = page && page.closest('.page-holder');
      if (holder && getComputedStyle(holder).visibility === 'visible') window.__settingsDrawn = performance.now() - window.__openedAt;
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
    document.querySelector('[aria-label="Open settings"]').click();`);
  return waitFor(() => driver.executeScript('return window.__settingsDrawn'), { timeout: 30_000, interval: 50 });
});
console.log(
  `settings first paint after opening: median ${median.toFixed(0)} ms over ${runs} launches (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`,
);
