// End-to-end: the launch console's archive list, opened while there is no
// recorded launch yet, follows its own box once sessions arrive.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { byLabel, By, exists, makeHome, screenshot, settled, sizeWindow, startLauncher, waitFor, waitForFrame } from './harness.mjs';

const SESSIONS = 24;
// The list's card pitch and the cards drawn beyond each edge (consoleLogic).
const CARD_STRIDE = 136;
const OVERSCAN = 4;

// Recorded launches of one profile, as the launcher leaves them.
function plantSessions(home) {
  const dir = join(home.data, 'logs', 'launches');
  mkdirSync(dir, { recursive: true });
  const start = Date.now() - SESSIONS * 3_600_000;
  for (let i = 0; i < SESSIONS; i += 1) {
    const id = `e2e-session-${String(i).padStart(2, '0')}`;
    const log = join(dir, `${id}.log`);
    writeFileSync(log, `[Launcher] Session ${i}\n`);
    const session = {
      id,
      profile_id: 'vanilla-1.20.1',
      display_name: `Session ${i}`,
      game_version: '1.20.1',
      loader_id: 'vanilla',
      started_at_ms: start + i * 3_600_000,
      finished_at_ms: start + i * 3_600_000 + 60_000,
      status: 'exited',
      exit_code: 0,
      log_path: log,
      size_bytes: 20,
    };
    writeFileSync(join(dir, `${id}.json`), JSON.stringify(session, null, 2));
  }
}

// What the list draws against what its box shows.
const listState = (driver) =>
  driver.executeScript(`
    const box = document.querySelector('.archive-scroll');
    if (!box) return null;
    const cards = [...box.querySelectorAll('.archive-card')];
    const r = box.getBoundingClientRect();
    const shown = cards.filter((c) => { const b = c.getBoundingClientRect(); return b.bottom > r.top && b.top < r.bottom; });
    return { scrollTop: box.scrollTop, clientHeight: box.clientHeight, scrollHeight: box.scrollHeight, drawn: cards.length, shown: shown.length,
             last: cards.some((c) => c.textContent.includes('Session 0')) };`);

function expectedDrawn({ scrollTop, clientHeight }) {
  const first = Math.max(0, Math.floor(scrollTop / CARD_STRIDE) - OVERSCAN);
  const last = Math.min(SESSIONS - 1, Math.floor((scrollTop + clientHeight) / CARD_STRIDE) + OVERSCAN);
  return last - first + 1;
}

describe('the launch archive list', { timeout: 240_000 }, () => {
  let launcher;
  let home;

  before(async () => {
    home = makeHome();
    launcher = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' } });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
  });

  for (const [width, height] of [
    [1600, 1000],
    [1100, 720],
  ]) {
    it(`opened empty, then sized to its own box at ${width}x${height}`, async () => {
      const { driver } = launcher;
      await sizeWindow(driver, width, height);
      await waitFor(async () => (await driver.executeScript('return window.innerWidth')) === width, { message: `the window at ${width}` });
      if (!(await exists(driver, '[data-testid="launch-console"]'))) await byLabel(driver, 'Open launch console').click();
      await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { message: 'the launch console' });
      await settled(driver, '[data-testid="launch-console"]');
      if (!(await exists(driver, '.archive-drawer'))) await byLabel(driver, 'Open launch archive').click();
      await waitFor(() => exists(driver, '.archive-drawer'), { message: 'the archive' });
      if (width === 1600) {
        // Mounted with nothing recorded yet.
        await waitFor(async () => (await driver.findElement(By.css('.archive-drawer')).getText()).includes('No Sessions'), { message: 'the empty archive' });
        plantSessions(home);
        await byLabel(driver, 'Refresh launch archive').click();
      }
      await waitFor(async () => (await listState(driver))?.drawn > 0, { message: 'the listed sessions' });
      await driver.sleep(800);
      const top = await listState(driver);
      assert.ok(top.clientHeight > 0 && top.clientHeight < 480, `the list's box is ${top.clientHeight} px high`);
      assert.equal(top.drawn, expectedDrawn(top), `cards drawn for a ${top.clientHeight} px box at the top: ${JSON.stringify(top)}`);
      await screenshot(driver, `launch-archive-${width}x${height}`);

      await driver.executeScript("const b = document.querySelector('.archive-scroll'); b.scrollTop = b.scrollHeight;");
      await driver.sleep(500);
      const end = await listState(driver);
      assert.equal(end.drawn, expectedDrawn(end), `cards drawn at the end: ${JSON.stringify(end)}`);
      assert.ok(end.last, 'the oldest session is drawn at the end of the list');
      await driver.executeScript("document.querySelector('.archive-scroll').scrollTop = 0;");
    });
  }

  it('follows a change of its box without a window resize', async () => {
    const { driver } = launcher;
    // A console taller than the 480 px the list once assumed plus what it
    // draws beyond its edges: a list that kept that guess leaves its lower
    // part blank.
    await driver.executeScript(`
      const style = document.createElement('style');
      style.id = 'e2e-tall-console';
      style.textContent = '.console-block > .console-shell { max-height: none !important; height: 1400px !important; }';
      document.head.appendChild(style);`);
    await waitFor(async () => (await listState(driver)).clientHeight > 1200, { message: 'the taller list' });
    await driver.sleep(500);
    const tall = await listState(driver);
    assert.equal(tall.drawn, expectedDrawn(tall), `cards drawn for a ${tall.clientHeight} px box: ${JSON.stringify(tall)}`);
    const slots = Math.min(SESSIONS, Math.ceil(tall.clientHeight / CARD_STRIDE));
    assert.equal(tall.shown, slots, `every card place the box shows holds its card: ${JSON.stringify(tall)}`);
    await screenshot(driver, 'launch-archive-tall');
    await driver.executeScript("document.getElementById('e2e-tall-console').remove();");
  });
});
