// Time from the window's page start, opened on "/setting", to the Settings
// page's first paint under Xvfb, median of several launches. Run by
// bench/run.
import { makeHome, startLauncher, waitFor } from './harness.mjs';

const runs = Number(process.env.RUNS ?? 5);
const times = [];
for (let i = 0; i < runs; i += 1) {
  const home = makeHome();
  const { driver, stop } = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' } });
  try {
    await driver.get('velmora://app/setting');
    // The page marks the frame after its first render.
    const ms = await waitFor(
      () => driver.executeScript(`const m = performance.getEntriesByName('velmora:settings-painted')[0]; return m ? m.startTime : null;`),
      { timeout: 30_000, interval: 50 },
    );
    times.push(ms);
  } finally {
    await stop();
    home.cleanup();
  }
}
times.sort((a, b) => a - b);
const median = times[Math.floor((times.length - 1) / 2)];
console.log(`settings first paint: median ${median.toFixed(0)} ms over ${runs} launches (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`);
