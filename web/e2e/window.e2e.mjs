// End-to-end: places where the window used to leave a user stuck or without
// words. The real launcher runs against fake services; where a test needs a
// backend that fails, answers an odd shape or never answers, it answers the
// page's calls itself (answerWith).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { startFakeIdentity, PLAYER } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  answerAuthorize,
  answerWith,
  By,
  exists,
  fakeOpener,
  freePort,
  innerText,
  makeHome,
  openPage,
  pageErrors,
  PROFILES,
  recordCalls,
  screenshot,
  settled,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';
import { pssBreakdown, stat, windowTree } from './processes.mjs';

const NO_ANSWER = 'The launcher did not answer in time.';
const UNEXPECTED = 'The launcher gave an answer this page does not understand.';

const launchStatus = (over) => ({
  active: false,
  profile_id: 'fabric-1.20.1',
  display_name: 'Fabric 1.20.1',
  log_id: null,
  phase: 'idle',
  progress: 0,
  step: null,
  downloaded_bytes: 0,
  total_bytes: null,
  pid: null,
  error: null,
  ...over,
});

const playFace = (driver) => text(driver, '[data-testid="play-button"] .play-title');
const playLine = (driver) => text(driver, '.play-line');
const playDetail = async (driver) => ((await exists(driver, '[data-testid="play-detail"]')) ? text(driver, '[data-testid="play-detail"]') : null);

// Bottom edge of an element against the window's height (innerHeight).
const fold = (driver, css) =>
  driver.executeScript(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     return { bottom: Math.round(e.getBoundingClientRect().bottom), height: innerHeight };`,
    css,
  );

async function clickPlay(driver) {
  await waitFor(() => driver.findElement(By.css('[data-testid="play-button"]')).isEnabled(), { message: 'PLAY to be enabled' });
  await driver.findElement(By.css('[data-testid="play-button"]')).click();
}

// Records, inside the page from its first moments, every text of the start
// splash's version line and of the sidebar footer, and when the splash went:
// what a user sees at start. A recorder in the page misses no change however
// slow the driver is.
async function watchStart(driver) {
  const record = `
    if (location.protocol !== 'velmora:') return null;
    if (!window.__start) {
      const seen = { versions: [], footers: [], splash: [], shown: false, closedAt: null };
      window.__start = seen;
      const look = () => {
        const v = document.querySelector('.splash-version');
        const f = document.querySelector('.build-version');
        const splash = document.querySelector('[data-testid="start-splash"]');
        const version = v ? v.innerText.trim().toUpperCase() : '';
        const footer = f ? f.innerText.trim() : '';
        if (version && !seen.versions.includes(version)) seen.versions.push(version);
        if (footer && !seen.footers.includes(footer)) seen.footers.push(footer);
        if (splash) {
          seen.shown = true;
          const all = splash.innerText.replace(/\\s+/g, ' ').trim();
          if (!seen.splash.includes(all)) seen.splash.push(all);
        }
        else if (seen.shown && seen.closedAt === null) seen.closedAt = performance.now();
      };
      look();
      new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
    }
    return window.__start;`;
  const seen = await waitFor(
    async () => {
      const now = await driver.executeScript(record);
      return now && now.closedAt !== null ? now : null;
    },
    { timeout: 30_000, interval: 20, message: 'the splash to show and close' },
  );
  return { versions: new Set(seen.versions), footers: new Set(seen.footers), splash: seen.splash, closedAt: seen.closedAt };
}

describe('window: start and Home', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let start;

  before(async () => {
    home = makeHome({ installedVersions: PROFILES });
    const closed = await freePort();
    // The session answers at once, so the start can be watched from the page's first moments.
    launcher = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: `127.0.0.1:${closed}` }, capabilities: { pageLoadStrategy: 'none' } });
    start = await watchStart(launcher.driver);
    await waitForFrame(launcher.driver);
    assert.equal(await recordCalls(launcher.driver), true, 'the bridge calls can be answered by the test');
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
  });

  it("the splash and the footer show the launcher's own version, and the splash closes about a second after the page starts", async () => {
    assert.ok(!start.versions.has('VERSION 1.0.0'), `the splash showed ${[...start.versions].join(', ')}`);
    assert.ok(
      start.versions.has('VERSION 1.6.2'),
      `the splash showed ${[...start.versions].join(', ')}: ${start.splash.join(' / ')} (closed at ${Math.round(start.closedAt)} ms)`,
    );
    assert.ok(!start.footers.has('vweb-dev'), `the footer showed ${[...start.footers].join(', ')}`);
    // Unconfigured updater: 900 ms minimum plus 180 ms, then the fade; a
    // page that stalls at start keeps it for several seconds.
    assert.ok(start.closedAt !== null && start.closedAt < 3000, `the splash closed ${Math.round(start.closedAt)} ms after the page started`);
    assert.equal(await text(launcher.driver, '.build-version'), 'v1.6.2');
  });

  it('decodes the banner once however often it is shown again', async () => {
    const { driver } = launcher;
    const webProcess = windowTree(launcher.driverPid).find((pid) => stat(pid).name === 'WebKitWebProces');
    const anonymousMib = () => pssBreakdown(webProcess).anonymous / 1024;
    // What Home does each time it opens: a new image element of the banner,
    // drawn, then gone with the page.
    const showAgain = () =>
      driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const image = document.createElement('img');
         image.src = document.querySelector('.hero-img').src;
         image.style.cssText = 'position: fixed; left: 0; top: 0; width: 600px; z-index: 99';
         document.body.append(image);
         image.decode().then(() => requestAnimationFrame(() => requestAnimationFrame(() => { image.remove(); done(); })), done);`,
      );
    await waitFor(() => exists(driver, '[data-testid="hero-banner"]'), { message: 'the banner' });
    await showAgain();
    const before = anonymousMib();
    const times = 6;
    for (let i = 0; i < times; i += 1) await showAgain();
    const grown = anonymousMib() - before;
    // Decoded, the banner is 1200 x 675 x 4 bytes (3.1 MiB): a copy kept for
    // each showing would add about 19 MiB here.
    assert.ok(grown < 6, `the web process's anonymous memory grew by ${grown.toFixed(1)} MiB over ${times} showings of the banner`);
  });

  it('one click on the console opener opens the console, also with the pointer resting where the opener appears', async () => {
    const { driver } = launcher;
    const opener = await driver.findElement(By.css('[aria-label="Open launch console"]'));
    const { x, y, width, height } = await opener.getRect();
    // The console stands where the opener was; the pointer rests on that
    // spot while the console closes and the opener comes back under it.
    await driver.executeScript('arguments[0].click()', opener);
    await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { message: 'the console' });
    await driver
      .actions()
      .move({ x: Math.round(x + width / 2), y: Math.round(y + height / 2) })
      .perform();
    await driver.executeScript('document.querySelector(\'[aria-label="Close launch console"]\').click()');
    await waitFor(() => exists(driver, '[aria-label="Open launch console"]'), { message: 'the opener again' });
    // A hand's click without a move: pressed, held a moment, released.
    await driver.actions().press().pause(150).release().perform();
    await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { message: 'the console after one click' });
    await driver.findElement(By.css('[aria-label="Close launch console"]')).click();
    await waitFor(() => exists(driver, '[aria-label="Open launch console"]'), { message: 'the opener after closing' });
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('keeps PLAY and its status line above the fold with the console open at 1100 x 720', async () => {
    const { driver } = launcher;
    await driver.manage().window().setRect({ x: 0, y: 0, width: 1100, height: 720 });
    await waitFor(async () => (await driver.executeScript('return [innerWidth, innerHeight]')).join('x') === '1100x720', { message: 'the 1100 x 720 window' });
    await driver.findElement(By.css('[aria-label="Open launch console"]')).click();
    await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { message: 'the console' });
    await settled(driver, '[data-testid="launch-console"]');
    for (const css of ['[data-testid="play-button"]', '[data-testid="play-line"]']) {
      const { bottom, height } = await fold(driver, css);
      assert.ok(bottom <= height, `${css} ends at ${bottom} px of ${height}`);
    }
    await screenshot(driver, 'home-console-1100x720');
    await driver.manage().window().setRect({ x: 0, y: 0, width: 1280, height: 720 });
    await driver.sleep(400);
    await screenshot(driver, 'home-console-1280x720');
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('follows a second launch to its error while the first game still runs', async () => {
    const { driver } = launcher;
    // The first launch reaches a running game (answered by the test: no game here).
    await answerWith(driver, 'start_launch_active_version', [{ ok: null }]);
    await answerWith(driver, 'get_launch_status', [
      { ok: launchStatus({ active: true, phase: 'preparing', progress: 0.3, step: 'Preparing launch' }) },
      { ok: launchStatus({ active: false, phase: 'running', progress: 1, step: 'Minecraft window detected', pid: 4242 }) },
    ]);
    await clickPlay(driver);
    await waitFor(async () => (await playFace(driver)) === 'LAUNCHED', { message: 'LAUNCHED' });
    await waitFor(async () => (await playLine(driver)) === 'Session live. Ready to launch another profile.', { message: 'the live line' });

    // The second launch goes to the real backend: no account is signed in.
    await answerWith(driver, 'start_launch_active_version', []);
    await answerWith(driver, 'get_launch_status', []);
    await clickPlay(driver);
    await waitFor(async () => (await playLine(driver)) === 'No active account found', { timeout: 15_000, message: 'the launch error under PLAY' });
    assert.equal(await playFace(driver), 'PLAY');
    // A failure reads as one: "Failed" at the top, the line in the error colour.
    assert.equal(await text(driver, '.play-status-top'), 'STATUS: FAILED');
    assert.equal(await driver.findElement(By.css('.play-line')).getCssValue('color'), 'rgb(251, 113, 133)');
    await screenshot(driver, 'home-launch-error');
  });

  it('a refused start says why beneath "Launch failed."', async () => {
    const { driver } = launcher;
    await answerWith(driver, 'start_launch_active_version', [{ err: 'A version install is running. Wait for it to finish.' }]);
    await clickPlay(driver);
    await waitFor(async () => (await playLine(driver)) === 'Launch failed.', { message: 'Launch failed.' });
    assert.equal(await playDetail(driver), 'A version install is running. Wait for it to finish.');
    assert.equal(await playFace(driver), 'PLAY');
    await answerWith(driver, 'start_launch_active_version', []);
  });

  it('a status poll that gets a broken answer, or none, ends with words and PLAY usable', async () => {
    const { driver } = launcher;
    for (const [answer, detail] of [
      [{ ok: 'running' }, UNEXPECTED],
      [{ ok: { active: true } }, UNEXPECTED],
      [{ hang: true }, NO_ANSWER],
    ]) {
      await answerWith(driver, 'start_launch_active_version', [{ ok: null }]);
      await answerWith(driver, 'get_launch_status', [answer]);
      await clickPlay(driver);
      await waitFor(async () => (await playLine(driver)) === 'Launch status update failed.', {
        timeout: 20_000,
        message: `the poll failure for ${JSON.stringify(answer)}`,
      });
      assert.equal(await playDetail(driver), detail);
      await waitFor(() => driver.findElement(By.css('[data-testid="play-button"]')).isEnabled(), { message: 'PLAY usable again' });
    }
    await answerWith(driver, 'start_launch_active_version', []);
    await answerWith(driver, 'get_launch_status', []);
  });

  it('returns to idle when the game exits while Home is shown, the console saying the same as the button', async () => {
    const { driver } = launcher;
    // The game's status as the backend reports it, answered by the test in
    // stages (the console polls the same status): starting, running, exited.
    const session = {
      id: 'live-1',
      profile_id: 'fabric-1.20.1',
      display_name: 'Fabric 1.20.1',
      game_version: '1.20.1',
      loader_id: 'fabric',
      started_at_ms: Date.now(),
      finished_at_ms: null,
      status: 'launching',
      exit_code: null,
      log_path: '/tmp/live-1.log',
      size_bytes: 100,
    };
    await answerWith(driver, 'list_launch_logs', [{ ok: [session] }]);
    await answerWith(driver, 'read_launch_log', [{ ok: { session, content: '[12:00:00] [main/INFO]: Starting', truncated: false } }]);
    await answerWith(driver, 'start_launch_active_version', [{ ok: null }]);
    await answerWith(driver, 'get_launch_status', [
      { ok: launchStatus({ active: true, log_id: 'live-1', phase: 'starting', progress: 0.9, step: 'Starting Minecraft', pid: 5151 }) },
    ]);
    await clickPlay(driver);
    await waitFor(async () => (await text(driver, '.play-status-top')) === 'STATUS: LAUNCHING', { timeout: 15_000, message: 'the launch' });
    await waitFor(() => exists(driver, '[data-testid="console-status"]'), { timeout: 15_000, message: 'the console' });
    await answerWith(driver, 'get_launch_status', [
      { ok: launchStatus({ active: false, log_id: 'live-1', phase: 'running', progress: 1, step: 'Minecraft window detected', pid: 5151 }) },
    ]);
    await waitFor(async () => (await playFace(driver)) === 'LAUNCHED', { timeout: 15_000, message: 'LAUNCHED' });
    const chip = () => driver.executeScript('return document.querySelector("[data-testid=console-status]").textContent.trim()');
    assert.equal(await chip(), 'running', 'the console beside LAUNCHED');
    await waitFor(async () => (await playLine(driver)) === 'Session live. Ready to launch another profile.', { timeout: 15_000, message: 'the live line' });
    assert.equal(await text(driver, '.play-status-top'), 'STATUS: LIVE');
    await driver.sleep(1000);
    await answerWith(driver, 'get_launch_status', [
      { ok: launchStatus({ active: false, log_id: 'live-1', phase: 'exited', progress: 1, step: 'Minecraft exited', pid: null }) },
    ]);
    // The game has gone: Home says so without a page change.
    await waitFor(async () => (await text(driver, '.play-status-top')) === 'STATUS: IDLE', { timeout: 20_000, message: 'idle after the game exited' });
    assert.equal(await playLine(driver), 'Fabric 1.20.1');
    assert.equal(await playFace(driver), 'PLAY');
    for (const cmd of ['start_launch_active_version', 'get_launch_status', 'list_launch_logs', 'read_launch_log']) await answerWith(driver, cmd, []);
    await driver.findElement(By.css('[aria-label="Close launch console"]')).click();
  });

  it('marks one archived session "Current", not every session of the profile', async () => {
    const { driver } = launcher;
    const session = (id, status, minutesAgo) => ({
      id,
      profile_id: 'fabric-1.20.1',
      display_name: 'Fabric 1.20.1',
      game_version: '1.20.1',
      loader_id: 'fabric',
      started_at_ms: Date.now() - minutesAgo * 60_000,
      finished_at_ms: Date.now() - minutesAgo * 60_000 + 30_000,
      status,
      exit_code: status === 'failed' ? 1 : 0,
      log_path: `/tmp/${id}.log`,
      size_bytes: 2048,
    });
    await answerWith(driver, 'list_launch_logs', [{ ok: [session('c', 'exited', 5), session('b', 'failed', 50), session('a', 'exited', 500)] }]);
    await answerWith(driver, 'read_launch_log', [{ ok: { session: session('c', 'exited', 5), content: '[12:00:00] [main/INFO]: done', truncated: false } }]);
    await driver.manage().window().setRect({ x: 0, y: 0, width: 1600, height: 1000 });
    await waitFor(async () => (await driver.executeScript('return innerWidth')) === 1600, { message: 'the 1600 px window' });
    await driver.findElement(By.css('[aria-label="Open launch console"]')).click();
    await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { message: 'the console' });
    await driver.findElement(By.css('[aria-label="Open launch archive"]')).click();
    await waitFor(async () => (await driver.findElements(By.css('.archive-card'))).length === 3, { message: 'three archived sessions' });
    await driver.sleep(500);
    const marks = await driver.executeScript(
      "return [...document.querySelectorAll('.archive-card')].map((c) => [...c.querySelectorAll('.badge')].map((b) => b.innerText.trim().toUpperCase()).join(','))",
    );
    assert.deepEqual(marks, ['CURRENT', '', '']);
    await screenshot(driver, 'home-archive-1600x1000');
    await answerWith(driver, 'list_launch_logs', []);
    await answerWith(driver, 'read_launch_log', []);
  });
});

describe('window: the version installer', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let meta;

  before(async () => {
    meta = await startFakeMeta();
    home = makeHome({ installedVersions: PROFILES });
    launcher = await startLauncher({ home, env: meta.env });
    await waitForFrame(launcher.driver);
    assert.equal(await recordCalls(launcher.driver), true);
    await openPage(launcher.driver, 'versions', '[data-page="versions"]');
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  async function openInstaller(driver) {
    if (!(await exists(driver, '[data-testid="installer-dialog"]'))) await driver.findElement(By.css('[data-testid="open-installer"]')).click();
    await waitFor(() => exists(driver, '[data-testid="installer-dialog"]'), { message: 'the installer dialog' });
    await waitFor(async () => (await driver.findElements(By.css('.version-option'))).length > 0, { timeout: 30_000, message: 'the game versions' });
    await settled(driver, '[data-testid="installer-dialog"]');
  }

  const status = (driver) => text(driver, '[data-testid="installer-status"]');

  it('labels a snapshot’s vanilla build a preview, and says when a loader has no builds', async () => {
    const { driver } = launcher;
    await openInstaller(driver);
    await driver.findElement(By.css('.installer .switch-row')).click();
    await waitFor(async () => (await driver.findElements(By.xpath("//button[contains(@class,'version-option')][span[text()='23w31a']]"))).length > 0, {
      message: 'the snapshot in the list',
    });
    await driver.findElement(By.xpath("//button[contains(@class,'version-option')][span[text()='23w31a']]")).click();
    await waitFor(async () => (await driver.findElements(By.css('.loader-option[data-loader="vanilla"]'))).length > 0, {
      timeout: 15_000,
      message: 'the loaders',
    });
    await waitFor(async () => !(await text(driver, '.build-button')).startsWith('Loading'), { timeout: 15_000, message: 'the builds of the default loader' });
    const defaultLoader = await text(driver, '.loader-option.selected');
    if (defaultLoader !== 'Vanilla') {
      // The fake metadata lists no builds of this loader for the snapshot.
      await waitFor(async () => /^No .+ builds for Minecraft 23w31a\. Choose another mod loader\.$/.test(await status(driver)), {
        timeout: 15_000,
        message: `the no-builds status (got "${await status(driver)}")`,
      });
      assert.equal(await driver.findElement(By.css('[data-testid="install-button"]')).isEnabled(), false);
      await settled(driver, '[data-testid="installer-dialog"]');
      await screenshot(driver, 'installer-no-builds');
    }
    await driver.findElement(By.css('.loader-option[data-loader="vanilla"]')).click();
    await waitFor(async () => (await text(driver, '.build-button')) === '23w31a (Preview)', {
      message: `the snapshot build label (got "${await text(driver, '.build-button')}")`,
    });
    assert.equal(await status(driver), 'Ready to install.');
  });

  it('shows a refused start inside the dialog, with the backend’s words', async () => {
    const { driver } = launcher;
    await openInstaller(driver);
    await answerWith(driver, 'start_version_install', [{ err: 'Another version install is already in progress.' }]);
    await driver.findElement(By.css('[data-testid="install-button"]')).click();
    await waitFor(() => exists(driver, '[data-testid="installer-dialog"] [data-testid="installer-error"]'), { message: 'the error in the dialog' });
    assert.equal(await text(driver, '[data-testid="installer-error"] strong'), 'Could not start version install.');
    assert.equal(await text(driver, '[data-testid="installer-error"] span'), 'Another version install is already in progress.');
    // Where the user is looking: the dialog's own error is the element on top at its place.
    const onTop = await driver.executeScript(`
      const e = document.querySelector('[data-testid="installer-error"]');
      const r = e.getBoundingClientRect();
      return e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));`);
    assert.equal(onTop, true);
    await settled(driver, '[data-testid="installer-dialog"]');
    await screenshot(driver, 'installer-refused');
    await answerWith(driver, 'start_version_install', []);
  });

  it('leaves "Installing..." when the install fails before a poll sees it run, also after reopening the dialog', async () => {
    const { driver } = launcher;
    await openInstaller(driver);
    await answerWith(driver, 'start_version_install', [{ ok: null }]);
    // The job has failed by the time of the first poll: the status was never seen active.
    await answerWith(driver, 'get_install_status', [
      {
        ok: {
          active: false,
          profile_id: '23w31a-vanilla',
          display_name: '23w31a Vanilla',
          phase: 'error',
          progress: 0.02,
          step: 'Install failed',
          downloaded_bytes: 0,
          total_bytes: null,
          finished_at: null,
          error: 'Minecraft version not found',
        },
      },
    ]);
    await driver.findElement(By.css('[data-testid="install-button"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"]')), { message: 'the dialog to close on the accepted start' });
    await driver.findElement(By.css('body')).sendKeys('\uE00C');
    await openInstaller(driver);
    await waitFor(async () => (await status(driver)) !== 'Installing this version...', {
      timeout: 10_000,
      message: 'the installer to leave the installing state',
    });
    assert.equal(await text(driver, '[data-testid="install-button"]'), 'Install');
    await answerWith(driver, 'start_version_install', []);
    await answerWith(driver, 'get_install_status', []);
    await driver.findElement(By.css('.installer-head [aria-label="Close installer"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"]')), { message: 'the installer to close' });
  });

  it('names the version in a failed install’s notification', async () => {
    const { driver } = launcher;
    await openInstaller(driver);
    // 1.20.1 with the Fabric build 0.16.9: the fake services serve no version document, so the real job fails.
    await driver.findElement(By.xpath("//button[contains(@class,'version-option')][span[text()='1.20.1']]")).click();
    await waitFor(async () => (await text(driver, '.loader-option.selected')) === 'Fabric', { timeout: 15_000, message: 'Fabric' });
    await waitFor(async () => (await text(driver, '.build-button')).startsWith('0.16.10'), { timeout: 15_000, message: 'the Fabric builds' });
    await driver.findElement(By.css('.build-button')).click();
    await driver.findElement(By.xpath("//button[contains(@class,'build-option')][span[text()='0.16.9']]")).click();
    await waitFor(async () => (await status(driver)) === 'Ready to install.', { message: 'Ready to install.' });
    await driver.findElement(By.css('[data-testid="install-button"]')).click();
    const panel = '[aria-label="Install activity and notifications"]';
    await waitFor(() => exists(driver, `${panel} .note-row.bad`), { timeout: 30_000, message: 'the failure notification' });
    const row = await innerText(driver, await driver.findElement(By.css(`${panel} .note-row.bad`)));
    assert.match(row, /Install failed/);
    assert.match(row, /1\.20\.1 Fabric 0\.16\.9/);
    await settled(driver, panel);
    await screenshot(driver, 'install-failed-notification');
    assert.deepEqual(await pageErrors(driver), []);
  });
});

describe('window: signed in', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let identity;
  let opener;
  let online;

  before(async () => {
    identity = await startFakeIdentity();
    home = makeHome({ installedVersions: PROFILES });
    opener = fakeOpener(home);
    online = await startFakeMeta();
    launcher = await startLauncher({ home, env: { ...identity.env, PATH: opener.path, VELMORA_PROBE_TARGETS: online.env.VELMORA_PROBE_TARGETS } });
    await waitForFrame(launcher.driver);
    // A machine without WebGL (no GPU, a virtual machine), whatever this one
    // offers: canvases get no WebGL context. Nothing has asked for one yet:
    // the skin preview starts once an account is signed in.
    await launcher.driver.executeScript(`
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
        return /^(webgl2?|experimental-webgl)$/.test(type) ? null : original.call(this, type, ...rest);
      };`);
  });

  after(async () => {
    await launcher?.stop();
    await identity?.close();
    await online?.close();
    home?.cleanup();
  });

  it('a sign-in that fails says so, with the backend’s words', async () => {
    const { driver } = launcher;
    identity.faults.dropNextToken = true;
    await driver.findElement(By.css('[data-testid="account-signin"]')).click();
    await answerAuthorize(opener, { nth: 0 });
    await waitFor(() => exists(driver, '[data-testid="account-message"]'), { timeout: 20_000, message: 'the failure message' });
    await waitFor(async () => /Sign In/.test(await text(driver, '[data-testid="account-signin"]')), { message: 'Sign In again' });
    assert.equal(await text(driver, '.account-message-text'), 'Microsoft sign-in failed.');
    const detail = await text(driver, '.account-message-detail');
    const backend = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      window.__velmora.invoke('get_microsoft_login_status', {}).then((s) => done(s), (e) => done(String(e)));`);
    assert.equal(backend.phase, 'error');
    assert.equal(detail, backend.message.trim());
    await screenshot(driver, 'sign-in-failed');
  });

  it('signed in at 1280 x 720, a collapsed account group does not say there are no accounts', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-testid="account-signin"]')).click();
    await answerAuthorize(opener, { nth: 1 });
    await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the signed-in account' });
    await driver.manage().window().setRect({ x: 0, y: 0, width: 1280, height: 720 });
    await waitFor(async () => (await driver.executeScript('return [innerWidth, innerHeight]')).join('x') === '1280x720', { message: 'the 1280 x 720 window' });

    // A collapsed account group does not claim that there are no accounts.
    await driver.findElement(By.css('.account-button')).click();
    await waitFor(() => exists(driver, '.account-menu'), { message: 'the account menu' });
    assert.match(await text(driver, '.account-menu .menu-group'), /^Accounts \(1\)$/);
    assert.equal(await exists(driver, '.account-menu .menu-empty'), false);
    await driver.findElement(By.css('.account-button')).click();
  });

  it('draws the skin flat where WebGL2 is missing, instead of a red failure', async () => {
    const { driver } = launcher;
    assert.equal(await driver.executeScript("return document.createElement('canvas').getContext('webgl2')"), null);
    const preview = '.skin-section';
    await waitFor(() => exists(driver, `${preview} .skin-preview, ${preview} .skin-placeholder`), { message: 'the skin preview' });
    if (await exists(driver, `${preview} .skin-placeholder`)) {
      // The 3D view is armed by the pointer.
      await driver
        .actions()
        .move({ origin: await driver.findElement(By.css(`${preview} .skin-placeholder`)) })
        .perform();
    }
    await waitFor(() => exists(driver, `${preview} [data-testid="skin-flat"][data-state="shown"]`), { timeout: 15_000, message: 'the flat skin' });
    assert.doesNotMatch(await text(driver, preview), /3D preview unavailable/);
    // Drawn at the preview's size (its pixels cannot be read back: the texture is another origin's).
    const size = await driver.executeScript(
      `const r = document.querySelector('[data-testid="skin-flat"] canvas').getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)];`,
    );
    assert.ok(size[0] >= 60 && size[1] === size[0] * 2, `the flat skin is ${size.join(' x ')}`);
  });

  it('keeps Edit Skin in view at 1280 x 720', async () => {
    const { driver } = launcher;
    const edit = await driver.findElement(By.xpath("//section[contains(@class,'skin-section')]//button[contains(., 'Edit Skin')]"));
    await waitFor(() => edit.isEnabled(), { message: 'Edit Skin enabled' });
    const inView = await driver.executeScript(
      `const b = arguments[0].getBoundingClientRect();
       const s = document.querySelector('.sidebar-scroll').getBoundingClientRect();
       return { button: Math.round(b.bottom), area: Math.round(s.bottom) };`,
      edit,
    );
    assert.ok(inView.button <= inView.area, `Edit Skin ends at ${inView.button} px, the sidebar's area at ${inView.area}`);
    await driver.sleep(400);
    await screenshot(driver, 'signed-in-1280x720');
    assert.equal(PLAYER.name, await text(driver, '.account-name'));
  });
});

// A virtual screen of its own, smaller than the window's default size.
function startScreen(width, height) {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
    server.on('error', reject);
    server.stdout.once('data', (chunk) => resolve({ display: `:${String(chunk).trim()}`, stop: () => server.kill('SIGTERM') }));
  });
}

describe('window: a screen smaller than the default size', { timeout: 120_000 }, () => {
  let launcher;
  let home;
  let screen;

  before(async () => {
    screen = await startScreen(1200, 760);
    home = makeHome();
    const closed = await freePort();
    launcher = await startLauncher({ home, env: { DISPLAY: screen.display, VELMORA_PROBE_TARGETS: `127.0.0.1:${closed}` } });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
    screen?.stop();
  });

  it('opens inside the screen, at no less than the minimum size', async () => {
    const rect = await launcher.driver.manage().window().getRect();
    assert.ok(rect.x >= 0 && rect.y >= 0, `the window starts at ${rect.x}, ${rect.y}`);
    assert.ok(rect.x + rect.width <= 1200, `the window is ${rect.width} wide from ${rect.x} on a 1200 px screen`);
    assert.ok(rect.width >= 1100 && rect.height >= 720, `the window is ${rect.width} x ${rect.height}`);
  });
});
