// End-to-end: the real launcher window driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startFakeIdentity, PLAYER } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  By,
  exists,
  fakeOpener,
  freePort,
  innerText,
  makeHome,
  pageErrors,
  PROFILES,
  recordCalls,
  recordedCalls,
  screenshot,
  settled,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

describe('launcher window, online', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let meta;

  before(async () => {
    meta = await startFakeMeta();
    home = makeHome({ installedVersions: PROFILES });
    launcher = await startLauncher({ home, env: meta.env });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  it('shows the frame: sidebar, title bar and window controls', async () => {
    const { driver } = launcher;
    const labels = await Promise.all((await driver.findElements(By.css('.sidebar .nav-entry .nav-label'))).map((e) => e.getText()));
    assert.deepEqual(labels, ['HOME', 'VERSIONS', 'BEDROCK']);
    assert.equal(await driver.findElement(By.css('.nav-entry[data-nav="home"]')).getAttribute('aria-current'), 'page');
    // The footer carries the backend's identity, not the outside-the-launcher default.
    await waitFor(async () => (await text(driver, '.build-version')) === 'v1.6.2', { message: 'the launcher version in the footer' });
    assert.equal(await text(driver, '.build-name'), 'Velmora Client');
    assert.equal(await driver.findElement(By.css('.title-bar')).getAttribute('data-velmora-drag-region'), 'true');
    assert.equal(await driver.findElement(By.css('.window-controls')).getAttribute('data-velmora-drag-region'), 'false');
    for (const label of ['Minimize window', 'Maximize window', 'Close window', 'Open settings', 'Open install activity center']) {
      assert.ok(await exists(driver, `[aria-label="${label}"]`), `missing ${label}`);
    }
    assert.ok(await exists(driver, '[data-testid="account-signin"]'), 'the account panel offers Sign In');
    // Online probe: no network pill.
    assert.equal(await exists(driver, '[data-testid="network-pill"]'), false);
    // Maximize goes through the window shell and the button follows it.
    await driver.findElement(By.css('[aria-label="Maximize window"]')).click();
    await waitFor(() => exists(driver, '[aria-label="Restore window"]'), { message: 'the restore button' });
    await driver.findElement(By.css('[aria-label="Restore window"]')).click();
    await waitFor(() => exists(driver, '[aria-label="Maximize window"]'), { message: 'the maximize button' });
    // The play panel reads the planted active profile.
    await waitFor(async () => (await text(driver, '.profile-title')) === '1.20.1', { message: 'the active profile on Home' });
    assert.equal(await text(driver, '.profile-line'), 'fabric 0.16.10');
    await driver.sleep(600);
    await screenshot(driver, 'home');
  });

  it('goes from Home to Versions behind the curtain', async () => {
    const { driver } = launcher;
    await driver.executeScript(`
      window.__curtainPhases = [];
      const curtain = document.querySelector('.curtain');
      window.__curtainObserver = new MutationObserver(() => window.__curtainPhases.push(curtain.getAttribute('data-curtain-phase')));
      window.__curtainObserver.observe(curtain, { attributes: true, attributeFilter: ['data-curtain-phase'] });
    `);
    await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).click();
    await waitFor(() => exists(driver, '[data-page="versions"]'), { message: 'the Versions page' });
    await waitFor(async () => (await driver.findElement(By.css('.curtain')).getAttribute('data-curtain-phase')) === 'idle', {
      message: 'the curtain to open again',
    });
    const phases = await driver.executeScript('return window.__curtainPhases');
    assert.deepEqual(
      phases.filter((p, i) => p !== phases[i - 1]),
      ['closing', 'waiting', 'opening', 'idle'],
    );
    assert.equal(await driver.executeScript('return location.pathname'), '/versions');
    assert.equal(await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).getAttribute('aria-current'), 'page');
  });

  it('lists the installed profiles', async () => {
    const { driver } = launcher;
    await waitFor(async () => (await driver.findElements(By.css('.version-card'))).length === 2, { message: 'two profile cards' });
    assert.match(await text(driver, '.library-head h2'), /^Installed versions 2$/);
    const fabric = await driver.findElement(By.css('.version-card[data-profile-id="fabric-1.20.1"]'));
    const vanilla = await driver.findElement(By.css('.version-card[data-profile-id="vanilla-1.19.4"]'));
    const fabricText = await innerText(driver, fabric);
    assert.match(fabricText, /Fabric 1\.20\.1/);
    assert.match(fabricText, /In use/i);
    assert.match(fabricText, /Minecraft 1\.20\.1/);
    assert.match(fabricText, /Loader fabric 0\.16\.10/);
    assert.match(fabricText, /Added 2h ago/);
    assert.match(fabricText, /Currently selected/);
    assert.match(fabricText, /Mods/);
    const vanillaText = await innerText(driver, vanilla);
    assert.match(vanillaText, /Added 3d ago/);
    assert.match(vanillaText, /Use version/);
    assert.doesNotMatch(vanillaText, /Mods/);
    await driver.sleep(500);
    await screenshot(driver, 'versions');
  });

  it('starts a version install from the installer dialog', async () => {
    const { driver } = launcher;
    assert.equal(await recordCalls(driver), true, 'the bridge calls can be recorded');
    await driver.findElement(By.css('[data-testid="open-installer"]')).click();
    await waitFor(() => exists(driver, '[data-testid="installer-dialog"]'), { message: 'the installer dialog' });
    await waitFor(async () => (await recordedCalls(driver, 'get_catalog_game_versions')).length > 0, { message: 'the game version list request' });

    // The catalog answers with the fake services' versions, or the backend
    // refuses; either way the page says what happened.
    const outcome = await waitFor(
      async () => {
        if ((await driver.findElements(By.css('.version-option'))).length > 0) return 'versions';
        if (await exists(driver, '[data-testid="page-error"]')) return 'error';
        return null;
      },
      { timeout: 30_000, message: 'the game version list or an error' },
    );

    if (outcome === 'error') {
      await settled(driver, '[data-testid="installer-dialog"]');
      await screenshot(driver, 'installer');
      assert.equal(await text(driver, '[data-testid="page-error"]'), 'Could not load Minecraft versions.');
      assert.equal(await driver.findElement(By.css('[data-testid="install-button"]')).isEnabled(), false);
      assert.equal(await text(driver, '[data-testid="installer-status"]'), 'Choose a Minecraft version and mod loader.');
      return;
    }

    // The catalog's default game version comes selected, with Fabric as its
    // loader and the newest Fabric build.
    const selected = await driver.findElement(By.css('.version-option.selected'));
    assert.equal((await innerText(driver, selected)).split('\n')[0].trim(), '1.20.1');
    await waitFor(async () => (await text(driver, '.loader-option.selected')) === 'Fabric', { timeout: 15_000, message: 'Fabric as the default loader' });
    await waitFor(async () => (await text(driver, '.build-button')) === '0.16.10 (Stable)', { timeout: 15_000, message: 'the newest Fabric build' });
    // 0.16.10 is installed already for 1.20.1: Install stays off until another build is picked.
    assert.equal(await text(driver, '[data-testid="installer-status"]'), 'You already have this version installed.');
    await driver.findElement(By.css('.build-button')).click();
    await driver.findElement(By.xpath("//button[contains(@class,'build-option')][span[text()='0.16.9']]")).click();
    await waitFor(async () => (await text(driver, '[data-testid="installer-status"]')) === 'Ready to install.', { message: 'Ready to install.' });
    const install = driver.findElement(By.css('[data-testid="install-button"]'));
    assert.equal(await install.isEnabled(), true);
    await settled(driver, '[data-testid="installer-dialog"]');
    await screenshot(driver, 'installer');
    await install.click();

    const calls = await waitFor(
      async () => {
        const found = await recordedCalls(driver, 'start_version_install');
        return found.length > 0 ? found : null;
      },
      { message: 'start_version_install' },
    );
    assert.deepEqual(calls[0].args, { request: { game_version: '1.20.1', loader_id: 'fabric', loader_version: '0.16.9' } });
    // The activity center opens for the install.
    await waitFor(() => exists(driver, '[aria-label="Install activity and notifications"]'), { message: 'the install activity panel' });
    // Accepted: the dialog closes; refused: the page shows the failure.
    await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"]')) || (await exists(driver, '[data-testid="page-error"]')), {
      message: 'the install answer',
    });
    if (await exists(driver, '[data-testid="page-error"]')) {
      assert.equal(await text(driver, '[data-testid="page-error"]'), 'Could not start version install.');
      return;
    }
    // The job runs against the fake services (which serve no version
    // document): the bell shows it running or its outcome.
    const panel = '[aria-label="Install activity and notifications"]';
    await waitFor(
      async () => {
        const shown = await text(driver, panel);
        return /Minecraft version/.test(shown) || (/\d+ active · \d+ unread/.test(shown) && (await exists(driver, `${panel} .note-row`)));
      },
      { timeout: 20_000, message: 'the install in the activity center' },
    );
    await settled(driver, panel);
    await screenshot(driver, 'install-activity');

    // The job has ended (here: failed at once); the installer is free again.
    await driver.findElement(By.css('body')).sendKeys('\uE00C');
    await driver.findElement(By.css('[data-testid="open-installer"]')).click();
    await waitFor(() => exists(driver, '[data-testid="installer-dialog"]'), { message: 'the installer again' });
    await waitFor(async () => (await text(driver, '[data-testid="installer-status"]')) !== 'Installing this version...', {
      timeout: 15_000,
      message: 'the installer to leave the installing state',
    });
    assert.deepEqual(await pageErrors(launcher.driver), [], 'no uncaught error reached the page');
  });
  it('makes another profile active and goes back Home', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('.installer-head [aria-label="Close installer"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"]')), { message: 'the installer to close' });
    const vanilla = await driver.findElement(By.css('.version-card[data-profile-id="vanilla-1.19.4"]'));
    await vanilla.findElement(By.xpath(".//button[normalize-space()='Use version']")).click();
    await waitFor(() => exists(driver, '[data-page="home"]'), { message: 'Home after Use version' });
    await waitFor(async () => (await text(driver, '.profile-title')) === '1.19.4', { message: 'the new active profile on Home' });
    const calls = await recordedCalls(driver, 'set_active_installed_version');
    assert.deepEqual(calls.at(-1)?.args, { profileId: 'vanilla-1.19.4' });
    assert.deepEqual(await pageErrors(driver), []);
  });
});

describe('launcher window, offline', { timeout: 180_000 }, () => {
  let launcher;
  let home;

  before(async () => {
    home = makeHome();
    const closed = await freePort();
    launcher = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: `127.0.0.1:${closed}` } });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
  });

  it('shows the network pill when the probe says offline', async () => {
    const { driver } = launcher;
    const pill = await waitFor(async () => (await driver.findElements(By.css('[data-testid="network-pill"]')))[0], { message: 'the network pill' });
    assert.match(await pill.getText(), /^Offline\s*Local play only$/);
    assert.equal(await pill.getAttribute('title'), 'Offline mode. Downloads, login, search, and updates need an internet connection.');
  });

  it('shows the not-found page inside the frame for an unknown route', async () => {
    const { driver } = launcher;
    await driver.get('velmora://app/no-such-page');
    await waitForFrame(driver);
    await waitFor(() => exists(driver, '[data-page="not-found"]'), { message: 'the not-found page' });
    const body = await text(driver, '[data-page="not-found"]');
    assert.match(body, /404/);
    assert.match(body, /VOID DETECTED/);
    await driver.findElement(By.xpath("//button[contains(., 'Secure Return')]")).click();
    await waitFor(() => exists(driver, '[data-page="home"]'), { message: 'Home after Secure Return' });
  });
});

describe('launcher window, sign-in', { timeout: 180_000 }, () => {
  let launcher;
  let home;
  let identity;
  let opener;

  before(async () => {
    identity = await startFakeIdentity();
    home = makeHome();
    opener = fakeOpener(home);
    const online = await startFakeMeta();
    launcher = await startLauncher({ home, env: { ...identity.env, PATH: opener.path, VELMORA_PROBE_TARGETS: online.env.VELMORA_PROBE_TARGETS } });
    identity.closeProbe = online.close;
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    await identity?.close();
    await identity?.closeProbe?.();
    home?.cleanup();
  });

  it('signs in through the Microsoft chain and shows the account', async () => {
    const { driver } = launcher;
    assert.equal(await recordCalls(driver), true);
    await driver.findElement(By.css('[data-testid="account-signin"]')).click();
    await waitFor(async () => /Auth Pending/.test(await text(driver, '[data-testid="account-signin"]')), { message: 'Auth Pending' });

    // The launcher opened the authorize page; answer it as the browser would.
    const authorize = new URL(await waitFor(() => opener.opened()[0], { message: 'the authorize page to be opened' }));
    assert.equal(`${authorize.origin}${authorize.pathname}`, `${identity.base}/oauth20_authorize.srf`);
    const redirect = new URL(authorize.searchParams.get('redirect_uri'));
    redirect.searchParams.set('code', 'e2e-code');
    redirect.searchParams.set('state', authorize.searchParams.get('state'));
    const callback = await fetch(redirect);
    assert.equal(callback.ok, true);

    await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the signed-in account' });
    assert.match(await text(driver, '.account-button'), new RegExp(`${PLAYER.name}\\s*Active Account`, 'i'));
    assert.deepEqual(identity.requests.slice(0, 5), [
      'POST /oauth20_token.srf',
      'POST /user/authenticate',
      'POST /xsts/authorize',
      'POST /authentication/login_with_xbox',
      'GET /minecraft/profile',
    ]);
    assert.ok((await recordedCalls(driver, 'get_microsoft_login_status')).length > 0, 'the sign-in was polled');
    // The menu lists the account; the sidebar preview follows it.
    await driver.findElement(By.css('.account-button')).click();
    await waitFor(() => exists(driver, '.account-menu'), { message: 'the account menu' });
    assert.match(await text(driver, '.account-menu'), /Authorized Users/i);
    assert.match(await text(driver, '.account-menu .menu-group'), /\(1\)/);
    await driver.findElement(By.css('.account-menu .menu-group')).click();
    await waitFor(async () => (await text(driver, '.account-row.active')) === PLAYER.name, { message: 'the account row' });
    await waitFor(() => driver.findElement(By.xpath("//section[contains(@class,'skin-section')]//button[contains(., 'Edit Skin')]")).isEnabled(), {
      message: 'the preview to know the account',
    });
    await settled(driver, '.account-menu');
    await screenshot(driver, 'signed-in');
    assert.deepEqual(await pageErrors(driver), []);
  });
});
