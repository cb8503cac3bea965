// End-to-end: signing in when the services fail. A hung profile service never
// holds the window; a refused saved sign-in ends Play with words that ask to
// sign in again, with the sign-in at hand; a sign-in service that cannot be
// reached lets the game start offline with the saved account, and the Play
// panel says so.
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PLAYER, startFakeIdentity } from './fakeIdentity.mjs';
import { descendants } from './processes.mjs';
import {
  By,
  callBackend,
  exists,
  fakeOpener,
  freePort,
  makeHome,
  openPage,
  openPort,
  PROFILES,
  screenshot,
  startLaunchWorld,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
// A Minecraft token as the services hand it out, expiring `secondsLeft` from now.
const token = (secondsLeft, claims = {}) => `${b64url({ alg: 'none' })}.${b64url({ exp: Math.floor(Date.now() / 1000) + secondsLeft, ...claims })}.c2ln`;

// accounts.json with one active account (tokens in the clear: the launcher
// seals them at its next save).
function plantAccount(home, { id, username, accessToken, refreshToken }) {
  mkdirSync(join(home.data, 'accounts'), { recursive: true });
  writeFileSync(
    join(home.data, 'accounts', 'accounts.json'),
    JSON.stringify({ accounts: [{ id, username, access_token: accessToken, refresh_token: refreshToken }], active: id }, null, 2),
  );
}

describe('signing in when the services fail', () => {
  let identity;
  let probe;
  before(async () => {
    identity = await startFakeIdentity();
    probe = await openPort();
  });
  after(async () => {
    await identity?.close();
    probe?.close();
  });

  it('keeps the window answering while the profile service hangs', async () => {
    const home = makeHome({ installedVersions: PROFILES });
    plantAccount(home, { id: PLAYER.id, username: PLAYER.name, accessToken: token(86_400), refreshToken: 'e2e-ms-refresh' });
    identity.faults.hangProfile = true;
    const launcher = await startLauncher({ home, env: { ...identity.env, VELMORA_PROBE_TARGETS: `127.0.0.1:${probe.port}` } });
    try {
      const { driver } = launcher;
      await waitForFrame(driver);
      await waitFor(() => exists(driver, '[data-page="home"] [data-testid="play-panel"]'), { timeout: 30_000, message: 'the home page' });
      // The sidebar asks for the skin when it opens and when the window gets
      // the focus; more of the same calls on top, none of them answered.
      let started = Date.now();
      await driver.executeScript(`for (let i = 0; i < 3; i += 1) window.__velmora.invoke('get_active_account_skin_profile', {}).catch(() => {}); return true;`);
      assert.ok(Date.now() - started < 3000, `the calls were made in ${Date.now() - started} ms`);
      // Measured while a request hangs: a window that waited on it could
      // not run the script until the request gave up.
      const whileHanging = () => waitFor(() => identity.faults.hanging > 0, { timeout: 30_000, message: 'a profile request that hangs' });
      await whileHanging();
      started = Date.now();
      assert.equal(await driver.executeScript('return 6 * 7'), 42);
      assert.ok(Date.now() - started < 3000, `a script ran in ${Date.now() - started} ms`);

      await whileHanging();
      started = Date.now();
      await driver.findElement(By.css('[data-nav="versions"]')).click();
      await waitFor(() => exists(driver, '[data-page="versions"]'), { timeout: 3000, message: 'the versions page within 3 s' });
      assert.ok(Date.now() - started < 3000, `the page changed in ${Date.now() - started} ms`);
      assert.ok(identity.faults.hanging > 0, 'the profile request still hangs');
      await screenshot(driver, 'signin-hung-profile-versions');
    } finally {
      identity.faults.hangProfile = false;
      await launcher.stop();
      home.cleanup();
    }
  });

  it('ends Play on a refused sign-in with words to sign in again, and the sign-in at hand', async () => {
    const home = makeHome({ installedVersions: PROFILES });
    plantAccount(home, { id: PLAYER.id, username: PLAYER.name, accessToken: token(-3600), refreshToken: 'spent-refresh' });
    identity.faults.refuseToken = true;
    const opener = fakeOpener(home);
    const launcher = await startLauncher({
      home,
      env: { ...identity.env, PATH: opener.path, VELMORA_PROBE_TARGETS: `127.0.0.1:${probe.port}` },
    });
    try {
      const { driver } = launcher;
      await waitForFrame(driver);
      await openPage(driver, 'home', '[data-testid="play-panel"]');
      await driver.findElement(By.css('[data-testid="play-button"]')).click();
      await waitFor(() => exists(driver, '[data-testid="play-sign-in"]'), { timeout: 30_000, message: 'the sign-in action' });
      const line = await text(driver, '[data-testid="play-line"]');
      assert.match(line, /Sign in again/);
      assert.doesNotMatch(line, /AADSTS|download server/i);
      // The service's own words are behind Details.
      assert.match(await driver.executeScript('return document.querySelector(\'[data-testid="failure-detail"]\')?.textContent ?? ""'), /^AADSTS70000: /);
      await screenshot(driver, 'signin-refused-play-panel');
      // The account stays listed.
      const accounts = await callBackend(driver, 'get_accounts');
      assert.equal(accounts.ok?.[0]?.username, PLAYER.name);

      identity.faults.refuseToken = false;
      await driver.findElement(By.css('[data-testid="play-sign-in"]')).click();
      await waitFor(() => opener.opened().length > 0, { message: 'the Microsoft sign-in page to open' });
      assert.match(opener.opened()[0], /oauth20_authorize\.srf/);
    } finally {
      identity.faults.refuseToken = false;
      await launcher.stop();
      home.cleanup();
    }
  });

  it('stops a launch while it waits on the sign-in, and no game starts', async () => {
    const home = makeHome({ installedVersions: PROFILES });
    plantAccount(home, { id: PLAYER.id, username: PLAYER.name, accessToken: token(-3600), refreshToken: 'e2e-ms-refresh' });
    identity.faults.hangToken = true;
    const launcher = await startLauncher({ home, env: { ...identity.env, VELMORA_PROBE_TARGETS: `127.0.0.1:${probe.port}` } });
    try {
      const { driver } = launcher;
      await waitForFrame(driver);
      await openPage(driver, 'home', '[data-testid="play-panel"]');
      const button = await driver.findElement(By.css('[data-testid="play-button"]'));
      await button.click();
      await waitFor(() => identity.faults.hanging > 0, { timeout: 30_000, message: 'the sign-in request that hangs' });
      const signingIn = await callBackend(driver, 'get_launch_status');
      assert.equal(signingIn.ok?.step, 'Signing in to Microsoft');
      // STOP is at hand while it signs in.
      await waitFor(async () => (await button.isEnabled()) && /state-(launching|stop)\b/.test(await button.getAttribute('class')), {
        message: 'a PLAY button that can stop',
      });
      const stopAt = Date.now();
      await button.click();
      const stopped = await waitFor(
        async () => {
          const answer = await callBackend(driver, 'get_launch_status');
          return answer.ok?.phase === 'stopped' ? answer.ok : null;
        },
        { timeout: 5000, message: 'the launch stopped within 5 s' },
      );
      assert.ok(Date.now() - stopAt < 5000);
      assert.equal(stopped.step, 'Launch stopped by user');
      assert.equal(stopped.pid, null);
      assert.equal(stopped.error, null);
      await waitFor(async () => (await button.getAttribute('class')).includes('state-idle'), { message: 'PLAY again' });
      assert.doesNotMatch(await text(driver, '[data-testid="play-line"]'), /failed|nothing to stop/i);
      await screenshot(driver, 'signin-stopped-play-panel');
    } finally {
      identity.faults.hangToken = false;
      await launcher.stop();
      home.cleanup();
    }
  });

  it('starts the game offline with the saved account when sign-in cannot be reached', async () => {
    const home = makeHome();
    const world = await startLaunchWorld(home, { tickMs: 200, account: true });
    // The saved sign-in expired an hour ago; the sign-in service is not there.
    plantAccount(home, {
      id: '6a0f1f5c2d2b4f0e9a4c7b1d2e3f4a5b',
      username: 'StandInPlayer',
      accessToken: token(-3600, { xuid: '2535400000000001', aid: 'aid-client-7' }),
      refreshToken: 'saved-refresh',
    });
    const closed = await freePort();
    const launcher = await startLauncher({ home, env: { ...world.env, ...identity.env, VELMORA_MICROSOFT_LOGIN_URL: `http://127.0.0.1:${closed}` } });
    try {
      const { driver } = launcher;
      await waitForFrame(driver);
      await openPage(driver, 'home', '[data-testid="play-panel"]');
      await driver.findElement(By.css('[data-testid="play-button"]')).click();
      await waitFor(() => exists(driver, '[data-testid="play-notice"]'), { timeout: 120_000, message: 'the offline notice' });
      assert.match(
        await text(driver, '[data-testid="play-notice"]'),
        /^Playing offline: Microsoft sign-in is unavailable right now\. Single player works; servers and Realms need a connection\.$/,
      );
      const status = await waitFor(
        async () => {
          const answer = await callBackend(driver, 'get_launch_status');
          return answer.ok?.phase === 'running' ? answer.ok : null;
        },
        { timeout: 120_000, message: 'the game running' },
      );
      assert.equal(status.error, null);
      assert.ok(descendants(launcher.driverPid).includes(status.pid), 'the game process runs under the launcher');
      await screenshot(driver, 'signin-offline-play-panel');
      await callBackend(driver, 'stop_active_launch');
    } finally {
      await launcher.stop();
      await world.stop();
      home.cleanup();
    }
  });
});
