// End-to-end: the sidebar's "Skin Preview" box is never empty. A window that
// starts at the minimum size (and one made large before) signs in there; the
// box then shows the model, the "Preview paused" hint or a loading state that
// ends, without any pointer motion, across a page change, and the model once
// the real pointer (XTest through xdotool) moves over it, and after the
// sidebar has been collapsed and opened again.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { startFakeIdentity } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import { modelIn, paintedSkin, rectOf } from './skinPixels.mjs';
import { answerAuthorize, exists, fakeOpener, makeHome, screenshot, sizeWindow, startLauncher, waitFor, waitForFrame } from './harness.mjs';

// An X display of its own at the given size: the launcher fits its first
// size to the screen, so its window starts at exactly that size.
function startDisplay(width, height) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      child.removeAllListeners('exit');
      resolve({ display: `:${text.trim()}`, stop: () => child.kill('SIGTERM') });
    });
  });
}

// Moves the display's real pointer (XTest) along a short path ending at (x, y).
function movePointer(display, x, y) {
  for (const [dx, dy] of [
    [-30, -20],
    [-12, -6],
    [0, 0],
  ]) {
    const moved = spawnSync('xdotool', ['mousemove', String(Math.round(x + dx)), String(Math.round(y + dy))], { env: { ...process.env, DISPLAY: display } });
    assert.equal(moved.status, 0, `xdotool: ${moved.stderr}`);
  }
}

const BOX = '.skin-section .skin-preview, .skin-section .skin-placeholder';

// What the box's page says now: the "Preview paused" hint, or loading.
async function boxSays(driver) {
  const shown = await driver.executeScript(
    `
    const box = document.querySelector(arguments[0]);
    if (!box) return { missing: true };
    const hint = box.classList.contains('skin-placeholder') ? box : box.querySelector('.skin-paused');
    return { paused: hint ? hint.innerText : null, loading: !!box.querySelector('.skin-loading') };`,
    BOX,
  );
  assert.ok(!shown.missing, 'the preview box is there');
  if (shown.paused !== null) {
    assert.match(shown.paused, /Preview paused\s+Move the mouse to load 3D preview/);
    return 'paused';
  }
  return shown.loading ? 'loading' : null;
}

// What the box shows now: "paused" (the hint), "loading", "model" (the
// model's pixels in a screenshot of the window) or "empty".
async function boxState(driver, name) {
  const said = await boxSays(driver);
  if (said) return said;
  const frame = await rectOf(driver, '.skin-section .skin-preview');
  const seen = modelIn(await screenshot(driver, name), frame, frame.scale);
  if (seen.count.body > 300 && seen.count.leg > 50) return 'model';
  // The preview may have paused between the look at the page and the
  // screenshot: only a box that still says nothing is empty.
  return (await boxSays(driver)) ?? 'empty';
}

// The box over a few seconds: never empty, and a loading state that ends.
async function watchBox(driver, name) {
  const states = [];
  const deadline = Date.now() + 30_000;
  while (states.length < 4 || states.at(-1) === 'loading') {
    assert.ok(Date.now() < deadline, `the box still loading after 30 s: ${states.join(', ')}`);
    states.push(await boxState(driver, name));
    await driver.sleep(700);
  }
  assert.ok(!states.includes('empty'), `${name}: the box was empty (${states.join(', ')})`);
  return states.at(-1);
}

// A click with no pointer (as from the keyboard).
const press = (driver, css) => driver.executeScript('document.querySelector(arguments[0]).click()', css);

for (const [width, height] of [
  [1100, 720],
  [1600, 1000],
]) {
  describe(`the sidebar skin preview, a window of ${width}x${height} from the start`, { timeout: 300_000 }, () => {
    let screen;
    let launcher;
    let home;
    let identity;
    let online;

    before(async () => {
      screen = await startDisplay(width, height);
      identity = await startFakeIdentity();
      identity.state.texture = paintedSkin();
      online = await startFakeMeta();
      home = makeHome();
      const opener = fakeOpener(home);
      launcher = await startLauncher({
        home,
        env: { ...identity.env, DISPLAY: screen.display, PATH: opener.path, VELMORA_PROBE_TARGETS: online.env.VELMORA_PROBE_TARGETS },
      });
      const { driver } = launcher;
      // The configured first size is 1280x720: a larger window is made so
      // by the player before signing in.
      if (width > 1280) await sizeWindow(driver, width, height);
      await waitForFrame(driver);
      assert.deepEqual(await driver.executeScript('return [innerWidth, innerHeight]'), [width, height], 'the first size of the window');
      await press(driver, '[data-testid="account-signin"]');
      await answerAuthorize(opener);
      await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the signed-in account' });
    });

    after(async () => {
      await launcher?.stop();
      await identity?.close();
      await online?.close();
      home?.cleanup();
      screen?.stop();
    });

    it('shows the model or the paused hint after signing in, and after a page change, without pointer motion', async () => {
      const { driver } = launcher;
      const signedIn = await watchBox(driver, `sidebar-preview-signed-in-${width}x${height}`);
      await screenshot(driver, `sidebar-preview-signed-in-${width}x${height}`);
      assert.ok(['model', 'paused'].includes(signedIn), signedIn);
      for (const nav of ['versions', 'home']) {
        await press(driver, `.nav-entry[data-nav="${nav}"]`);
        await waitFor(() => exists(driver, `[data-page="${nav}"]`), { timeout: 20_000, message: `the ${nav} page` });
        await waitFor(async () => (await driver.executeScript('return document.querySelector(".curtain")?.dataset.curtainPhase')) === 'idle', {
          message: 'the curtain to open',
        });
        const after = await watchBox(driver, `sidebar-preview-${nav}-${width}x${height}`);
        assert.ok(['model', 'paused'].includes(after), `${nav}: ${after}`);
      }
    });

    it('shows the model once the real pointer moves over it, and keeps it when the pointer leaves', async () => {
      const { driver } = launcher;
      const box = await rectOf(driver, BOX);
      const origin = await driver.executeScript('return [window.screenX, window.screenY]');
      movePointer(screen.display, origin[0] + (box.left + box.right) / 2, origin[1] + (box.top + box.bottom) / 2);
      await waitFor(async () => (await boxState(driver, `sidebar-preview-pointer-${width}x${height}`)) === 'model', {
        timeout: 30_000,
        interval: 500,
        message: 'the model under the pointer',
      });
      await screenshot(driver, `sidebar-preview-pointer-${width}x${height}`);
      // Away from the box (over the page), the model stays drawn.
      movePointer(screen.display, origin[0] + width - 200, origin[1] + height / 2);
      await driver.sleep(1000);
      assert.equal(await boxState(driver, `sidebar-preview-pointer-left-${width}x${height}`), 'model');
      await screenshot(driver, `sidebar-preview-pointer-left-${width}x${height}`);
    });

    it('shows the model or the paused hint after the sidebar is collapsed and opened again', async () => {
      const { driver } = launcher;
      await press(driver, '[aria-label="Collapse sidebar"]');
      await waitFor(() => exists(driver, '[aria-label="Expand sidebar"]'), { message: 'the collapsed sidebar' });
      await driver.sleep(800);
      await press(driver, '[aria-label="Expand sidebar"]');
      await waitFor(() => exists(driver, '[aria-label="Collapse sidebar"]'), { message: 'the sidebar again' });
      const state = await watchBox(driver, `sidebar-preview-reopened-${width}x${height}`);
      await screenshot(driver, `sidebar-preview-reopened-${width}x${height}`);
      assert.ok(['model', 'paused'].includes(state), state);
    });
  });
}
