// End-to-end: the launch console following a real game. The stand-in game
// (launched from Play through the launcher, against the launch tests' fake
// servers) writes a log line every 20 ms; the console keeps appending what
// was written since its last read and keeps only the rows in sight in the
// document.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  By,
  callBackend,
  makeHome,
  recordCalls,
  recordedCalls,
  screenshot,
  sizeWindow,
  startLaunchWorld,
  startLauncher,
  waitFor,
  waitForFrame,
} from './harness.mjs';
import { descendants } from './processes.mjs';

const consoleText = (driver) => driver.executeScript("return document.querySelector('[data-testid=\"launch-console\"]')?.innerText ?? ''");
const lastTick = async (driver) => Math.max(-1, ...[...(await consoleText(driver)).matchAll(/tick (\d+)/g)].map((m) => Number(m[1])));

describe('the launch console following a running game', () => {
  let home;
  let world;
  let launcher;
  before(async () => {
    home = makeHome();
    world = await startLaunchWorld(home, { tickMs: 20, account: true });
    launcher = await startLauncher({ home, env: world.env });
    await sizeWindow(launcher.driver, 1600, 1000);
    await waitForFrame(launcher.driver);
  });
  after(async () => {
    const left = launcher ? descendants(launcher.driverPid) : [];
    try {
      if (launcher) await callBackend(launcher.driver, 'stop_active_launch');
    } catch {
      // the window may be gone
    }
    await launcher?.stop();
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await world?.stop();
    home?.cleanup();
  });

  it('appends the new lines of the log and keeps only the rows in sight', async () => {
    const { driver } = launcher;
    await recordCalls(driver);
    await driver.findElement(By.css('[data-testid="play-button"]')).click();
    await waitFor(async () => (await lastTick(driver)) >= 0, { timeout: 120_000, message: 'the game output in the console' });
    // Hundreds of lines later the console still shows the newest ones.
    await waitFor(async () => (await lastTick(driver)) >= 600, { timeout: 60_000, message: 'tick 600' });
    const first = await lastTick(driver);
    await waitFor(async () => (await lastTick(driver)) > first + 50, { timeout: 20_000, message: 'newer lines' });
    const rows = await driver.executeScript("return document.querySelectorAll('.log-area .log-line').length");
    assert.ok(rows > 5 && rows < 120, `${rows} rows in the document for more than 600 lines`);
    await screenshot(driver, 'console-following-1600x1000');
    await sizeWindow(driver, 1100, 720);
    await driver.sleep(1500);
    await screenshot(driver, 'console-following-1100x720');

    // Every read after the first one asked from where the previous ended.
    const reads = await recordedCalls(driver, 'read_launch_log_from');
    assert.ok(reads.length >= 3, `${reads.length} reads`);
    const offsets = reads.map((c) => c.args.offset);
    assert.equal(offsets[0], 0);
    assert.ok(
      offsets.slice(1).every((o, i) => o >= offsets[i]),
      `offsets ${offsets.join(', ')}`,
    );
    assert.ok(offsets.at(-1) > 10_000, `the last read from ${offsets.at(-1)}`);
  });
});
