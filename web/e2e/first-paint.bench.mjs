// Time from the window's page start to the Home page's first paint, under
// Xvfb, median of several launches. Run by bench/run.
import { measureLaunches, waitFor } from './harness.mjs';

const runs = Number(process.env.RUNS ?? 5);
const { times, median } = await measureLaunches(runs, (driver) =>
  // The page's own clock starts with its navigation, right after the window
  // is created; the first paint entry (or, where the engine records none,
  // the moment Home is in the document) is the figure.
  waitFor(
    async () =>
      driver.executeScript(`
      if (!document.querySelector('[data-page="home"]')) return null;
      const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
        ?? performance.getEntriesByType('paint')[0];
      return paint ? paint.startTime : performance.now();`),
    { timeout: 30_000, interval: 20 },
  ),
);
console.log(`home first paint: median ${median.toFixed(0)} ms over ${runs} launches (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`);
