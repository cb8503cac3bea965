// End-to-end: the real launcher window driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeIdentity, PLAYER } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import { startFakeTunnelHost, TUNNEL_URL } from './fakeTunnel.mjs';
import {
  answerAuthorize,
  answerWith,
  By,
  curtainIdle,
  exists,
  fakeOpener,
  freePort,
  innerText,
  makeHome,
  openPage,
  openPort,
  pageErrors,
  PROFILES,
  recordCalls,
  recordedCalls,
  screenshot,
  settled,
  shots,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';
import WebSocket from 'ws';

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
      // Frame by frame: the pages drawn, and the place of Home and of the
      // content area's scroll range.
      const main = document.querySelector('main.content');
      const home = document.querySelector('[data-page="home"]').closest('.page-holder');
      const place = () => {
        const r = home.getBoundingClientRect();
        return [r.left, r.top, r.width, main.clientWidth, main.scrollHeight].join(' ');
      };
      window.__homePlace = place();
      window.__curtainFrames = [];
      const frame = () => {
        const phase = curtain.getAttribute('data-curtain-phase');
        const drawn = [...main.querySelectorAll('.page-holder')]
          .filter((h) => getComputedStyle(h).visibility === 'visible')
          .map((h) => h.querySelector('[data-page]')?.getAttribute('data-page'));
        if (phase !== 'idle' || window.__curtainFrames.length) window.__curtainFrames.push({ phase, drawn, home: home.isConnected ? place() : null });
        if (phase !== 'idle' || !window.__curtainFrames.length) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    `);
    await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).click();
    await waitFor(() => exists(driver, '[data-page="versions"]'), { message: 'the Versions page' });
    await curtainIdle(driver, 'the curtain to open again');
    const phases = await driver.executeScript('return window.__curtainPhases');
    assert.deepEqual(
      phases.filter((p, i) => p !== phases[i - 1]),
      ['closing', 'waiting', 'opening', 'idle'],
    );
    // While the lids close, Versions is being made ready unseen: Home alone
    // is drawn and stays where it was. Under the closed lids nothing is drawn.
    const homePlace = await driver.executeScript('return window.__homePlace');
    const frames = await driver.executeScript('return window.__curtainFrames');
    const closing = frames.filter((f) => f.phase === 'closing');
    assert.ok(closing.length > 0, 'frames while the lids close');
    for (const f of closing) assert.deepEqual(f, { phase: 'closing', drawn: ['home'], home: homePlace });
    const waiting = frames.filter((f) => f.phase === 'waiting');
    assert.ok(waiting.length > 0, 'frames behind the closed lids');
    for (const f of waiting) assert.deepEqual(f.drawn, []);
    assert.deepEqual(frames.at(-1).drawn, ['versions']);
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
    const { authorize, callback } = await answerAuthorize(opener);
    assert.equal(`${authorize.origin}${authorize.pathname}`, `${identity.base}/oauth20_authorize.srf`);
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

// The Store page in the user's language and region (the launcher runs with
// LANG=en_GB.UTF-8 here), not a fixed one.
const STORE_PAGE = 'https://apps.microsoft.com/detail/9NBLGGH2JHXJ?hl=en-gb&gl=GB&ocid=pdpshare';

const openBedrockPage = (driver) => openPage(driver, 'bedrock', '[data-page="bedrock"] [data-testid="bedrock-info"]');

describe('launcher window, Bedrock edition on Linux', { timeout: 180_000 }, () => {
  let launcher;
  let home;
  let opener;

  before(async () => {
    home = makeHome();
    opener = fakeOpener(home);
    const closed = await freePort();
    launcher = await startLauncher({
      home,
      env: { PATH: opener.path, VELMORA_PROBE_TARGETS: `127.0.0.1:${closed}`, LANG: 'en_GB.UTF-8', LC_ALL: '', LC_MESSAGES: '' },
    });
    await waitForFrame(launcher.driver);
    assert.equal(await recordCalls(launcher.driver), true);
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
  });

  it('says first that the edition cannot run here, then that it is not installed, and offers the Store', async () => {
    const { driver } = launcher;
    await openBedrockPage(driver);
    assert.equal((await recordedCalls(driver, 'check_bedrock_status')).length, 1);
    // Before anything else on the page: this machine cannot run it.
    assert.match(
      await text(driver, '[data-testid="bedrock-unsupported"]'),
      /^Bedrock Edition cannot run on this computer\s+Minecraft for Windows needs Windows 10 or 11, so it cannot be installed or played here\./,
    );
    const order = await driver.executeScript(`
      const page = document.querySelector('[data-page="bedrock"]');
      const notice = page.querySelector('[data-testid="bedrock-unsupported"]').getBoundingClientRect();
      const hero = page.querySelector('.bedrock-hero').getBoundingClientRect();
      return { first: page.firstElementChild.dataset.testid, above: notice.bottom <= hero.top };`);
    assert.deepEqual(order, { first: 'bedrock-unsupported', above: true });
    await shots(driver, 'bedrock-linux', [
      [1600, 1000],
      [1100, 720],
    ]);
    assert.equal(await text(driver, '[data-testid="bedrock-state"]'), 'Not installed on this computer');
    assert.equal(await text(driver, '[data-testid="bedrock-action"]'), 'INSTALL NOW');
    assert.match(
      await text(driver, '[data-testid="bedrock-not-installed"]'),
      /not installed on this computer\. INSTALL NOW opens its page in the Microsoft Store\./,
    );
    assert.equal(await exists(driver, '[data-testid="bedrock-running"]'), false);
    const page = await text(driver, '[data-page="bedrock"]');
    for (const words of [
      'MINECRAFT',
      'BEDROCK EDITION',
      'Minecraft for Windows',
      'Cross-Play across Devices',
      'System Requirements',
      'BASIC HARDWARE PROFILE',
      'Minimum Hardware',
      'Page 1 of 3',
      'Intel Core i5-4690 / AMD A10-7850K',
      'Graphics & Storage',
      'Tip: Ensure your graphics card drivers are updated to the latest Game Ready drivers for optimal Bedrock performance.',
    ]) {
      assert.ok(page.includes(words), `page shows ${words}`);
    }
    assert.equal(await driver.findElement(By.css('.bedrock-banner')).getAttribute('alt'), 'Minecraft Bedrock banner');
    const tabs = await driver.findElements(By.css('[role="tablist"][aria-label="Hardware requirement tiers"] [role="tab"]'));
    assert.deepEqual(await Promise.all(tabs.map((t) => innerText(driver, t))), ['MINIMUM', 'RECOMMENDED', 'RAY TRACING']);
    await driver.sleep(300); // let the window paint the last change
    await screenshot(driver, 'bedrock-not-installed');
  });

  it('turns the book to another tier', async () => {
    const { driver } = launcher;
    await driver.findElement(By.xpath("//button[@role='tab'][normalize-space()='RAY TRACING']")).click();
    await waitFor(async () => (await driver.findElement(By.css('[data-testid="bedrock-book"]')).getAttribute('data-turning')) === 'right', {
      message: 'the forward turn',
    });
    await waitFor(async () => (await text(driver, '.bedrock-half.is-left')).includes('Ray Tracing Hardware'), { message: 'the new tier' });
    assert.match(await text(driver, '.bedrock-half.is-right'), /NVIDIA GeForce RTX 2060 \/ AMD Radeon RX 6700 XT or higher/);
    assert.equal(await driver.findElement(By.xpath("//button[@role='tab'][normalize-space()='RAY TRACING']")).getAttribute('aria-selected'), 'true');
  });

  it('INSTALL NOW opens the Store page, says so, and checks again', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-testid="bedrock-action"]')).click();
    await waitFor(() => exists(driver, '[data-testid="bedrock-store-notice"]'), { message: 'the Store notice' });
    assert.equal(await text(driver, '[data-testid="bedrock-store-notice"]'), 'The Microsoft Store page of Minecraft for Windows was opened in your browser.');
    await waitFor(() => opener.opened().includes(STORE_PAGE), { message: 'the opener to get the Store page' });
    assert.equal((await recordedCalls(driver, 'install_bedrock')).length, 1);
    await waitFor(async () => (await recordedCalls(driver, 'check_bedrock_status')).length === 2, { timeout: 10_000, message: 'the check after the Store' });
    assert.equal(await text(driver, '[data-testid="bedrock-action"]'), 'INSTALL NOW');
    assert.equal(await driver.findElement(By.css('[data-testid="bedrock-action"]')).isEnabled(), true);
    assert.equal(await exists(driver, '[data-testid="bedrock-error"]'), false);
    await driver.sleep(300); // let the window paint the last change
    await screenshot(driver, 'bedrock-store-opened');
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('shows a running game until the backend announces "bedrock-exited"', async () => {
    const { driver } = launcher;
    // The page's calls are answered as on a machine with the store app;
    // every other call goes to the backend.
    await answerWith(driver, 'check_bedrock_status', [
      { ok: { installed: true, package_name: 'Microsoft.MinecraftUWP_1.21.5.0_x64__8wekyb3d8bbwe', version: '1.21.5.0' } },
    ]);
    await answerWith(driver, 'launch_bedrock', [{ ok: { success: true, pid: 4242, error: null } }]);
    await openPage(driver, 'home', '[data-page="home"]');
    await openBedrockPage(driver);
    await waitFor(async () => (await text(driver, '[data-testid="bedrock-action"]')) === 'PLAY', { message: 'PLAY' });
    assert.equal(await text(driver, '[data-testid="bedrock-state"]'), 'Successfully installed (v1.21.5.0)');
    assert.equal(await exists(driver, '[data-testid="bedrock-unsupported"]'), false, 'a machine that runs it is not told otherwise');
    assert.match(await text(driver, '[data-page="bedrock"]'), /Minecraft for Windows is fully installed, updated, and ready for launch\./);

    await driver.findElement(By.css('[data-testid="bedrock-action"]')).click();
    await waitFor(() => exists(driver, '[data-testid="bedrock-running"]'), { message: 'the running badge' });
    assert.equal(await text(driver, '[data-testid="bedrock-running"]'), 'Running (PID: 4242)');
    await driver.sleep(300); // let the window paint the last change
    await screenshot(driver, 'bedrock-running');

    const checks = (await recordedCalls(driver, 'check_bedrock_status')).length;
    // The window shell's own entry point for backend events.
    await driver.executeScript(`window.__velmoraEvent('bedrock-exited', 'null')`);
    await waitFor(async () => !(await exists(driver, '[data-testid="bedrock-running"]')), { message: 'the badge to clear' });
    await waitFor(async () => (await recordedCalls(driver, 'check_bedrock_status')).length === checks + 1, { message: 'the check after the exit' });
    assert.deepEqual(await pageErrors(driver), []);
  });
});

describe('launcher window, Bedrock without a desktop opener', { timeout: 120_000 }, () => {
  let launcher;
  let home;

  before(async () => {
    home = makeHome();
    const closed = await freePort();
    mkdirSync(join(home.root, 'empty-bin'));
    launcher = await startLauncher({ home, env: { PATH: join(home.root, 'empty-bin'), VELMORA_PROBE_TARGETS: `127.0.0.1:${closed}` } });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
  });

  it('tells why the Store page did not open and stays usable', async () => {
    const { driver } = launcher;
    await openBedrockPage(driver);
    await driver.findElement(By.css('[data-testid="bedrock-action"]')).click();
    await waitFor(() => exists(driver, '[data-testid="bedrock-error"]'), { message: 'the error notice' });
    assert.equal(
      await text(driver, '[data-testid="bedrock-error"]'),
      'Failed to open Minecraft in Microsoft Store: xdg-open could not be started: No such file or directory (os error 2)',
    );
    assert.equal(await driver.findElement(By.css('[data-testid="bedrock-error"]')).getAttribute('role'), 'alert');
    assert.equal(await exists(driver, '[data-testid="bedrock-store-notice"]'), false);
    assert.equal(await driver.findElement(By.css('[data-testid="bedrock-action"]')).isEnabled(), true);
    assert.equal(await text(driver, '[data-testid="bedrock-action"]'), 'INSTALL NOW');
  });
});

describe('launcher window, phone controller', { timeout: 180_000 }, () => {
  let launcher;
  let home;
  let tunnelHost;
  let online;
  let port;

  before(async () => {
    home = makeHome();
    tunnelHost = await startFakeTunnelHost(home.root);
    online = await openPort();
    port = await freePort();
    launcher = await startLauncher({
      home,
      // The phone page is shown in the launcher's own web view here (no phone
      // browser on the test machine); it needs WebKit's compositing, which the
      // launcher leaves off on machines without a GPU unless asked for.
      env: {
        ...tunnelHost.env,
        VELMORA_PROBE_TARGETS: `127.0.0.1:${online.port}`,
        VELMORA_CONTROLLER_PORT: String(port),
        WEBKIT_FORCE_COMPOSITING_MODE: '1',
      },
    });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    await tunnelHost?.close();
    online?.close();
    home?.cleanup();
  });

  it('shows the QR code of the tunnel link, then the connected phone', async () => {
    const { driver } = launcher;
    await recordCalls(driver);
    const button = '.controller-center > button';
    await driver.findElement(By.css(button)).click();
    const qr = await waitFor(async () => (await driver.findElements(By.css('[aria-label="Controller QR code"] img')))[0], {
      timeout: 30_000,
      message: 'the QR code',
    });
    const session = await driver.executeScript("return localStorage.getItem('velmora-controller-session')");
    assert.match(session, /^[0-9a-f-]{36}$/);
    const link = await driver.findElement(By.css('[aria-label="Controller QR code"]')).getAttribute('data-link');
    assert.equal(link, `${TUNNEL_URL}/?session=${session}`);
    assert.equal(await qr.getAttribute('width'), '144');
    assert.match(
      await text(driver, '.controller-panel'),
      /Phone controller[\s\S]*Connect and play[\s\S]*Secure[\s\S]*Scan to connect a virtual controller from your phone\./,
    );
    await settled(driver, '.controller-panel');
    await screenshot(driver, 'controller-qr');

    // A phone on the launcher's own server with the handed-over id.
    const phone = new WebSocket(`ws://127.0.0.1:${port}/?session=${session}`);
    const first = await new Promise((resolve, reject) => {
      phone.once('message', (data) => resolve(String(data)));
      phone.once('error', reject);
    });
    assert.deepEqual(JSON.parse(first), { type: 'connected', session });
    await waitFor(() => exists(driver, '[aria-label="Open mobile controller menu, phone linked"]'), { message: 'the linked label' });
    await waitFor(async () => /Phone connected/.test(await text(driver, '.controller-panel')), { message: 'Phone connected' });
    assert.match(await text(driver, '.controller-panel'), /Connected[\s\S]*Your virtual controller is active and ready to play\.[\s\S]*Phone /);
    assert.ok(await exists(driver, '.controller-dot'));
    await screenshot(driver, 'controller-connected');

    // A wrong id is refused; the phone leaving brings the QR code back.
    const stranger = await fetch(`http://127.0.0.1:${port}/?session=1b4e28ba-2fa1-11d2-883f-0016d3ccd6d2`, {
      headers: { Upgrade: 'websocket', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13' },
    }).catch(() => null);
    assert.ok(stranger === null || stranger.status === 400);
    phone.close();
    await waitFor(() => exists(driver, '[aria-label="Controller QR code"]'), { message: 'the QR code again' });
    assert.ok(await exists(driver, '[aria-label="Open mobile controller menu"]'));
    const handed = await recordedCalls(driver, 'register_controller_session');
    assert.ok(handed.length <= 1);
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('the phone page connects with the session of its address and drives its controls', async () => {
    const { driver } = launcher;
    const session = await driver.executeScript("return localStorage.getItem('velmora-controller-session')");
    await driver.get(`http://127.0.0.1:${port}/?session=${session}`);
    await waitFor(async () => (await text(driver, '#status')) === 'Connected', { timeout: 15_000, message: 'the phone page to connect' });
    const moved = await driver.executeScript(`
      const stick = document.getElementById('left-stick');
      const box = stick.getBoundingClientRect();
      const at = (type, y) => stick.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 7, clientX: box.left + box.width / 2, clientY: y }));
      at('pointerdown', box.top);
      const knob = stick.querySelector('.knob').style.transform;
      at('pointerup', box.top);
      return knob;`);
    // Pushed to the top: forward (negative y), hardly sideways.
    const [, dx, dy] = moved.match(/^translate\((-?[\d.]+)px, (-?[\d.]+)px\)$/) ?? [];
    assert.ok(Math.abs(Number(dx)) < 2 && Number(dy) < -10, moved);
    await driver.findElement(By.css('#text')).sendKeys('hello');
    await driver.findElement(By.css('#text-form button[type="submit"]')).click();
    await waitFor(async () => (await driver.findElement(By.css('#text')).getAttribute('value')) === '', { message: 'the text to be sent' });
    assert.equal(await text(driver, '#status'), 'Connected', 'the session stays up');
    await screenshot(driver, 'controller-phone-page');
  });

  it('serves the phone page from beside the program', async () => {
    const res = await fetch(`http://127.0.0.1:${port}/?session=abc`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('cache-control'), 'no-cache');
    const html = await res.text();
    assert.match(html, /Velmora controller/);
    const asset = html.match(/src="\.\/(_next\/static\/[^"]+\.js)"/)?.[1];
    assert.ok(asset, 'a hashed script under _next/static');
    const script = await fetch(`http://127.0.0.1:${port}/${asset}`);
    assert.equal(script.headers.get('cache-control'), 'public, max-age=31536000, immutable');
    assert.equal(script.headers.get('content-type'), 'text/javascript');
  });

  it('stops the tunnel program when the launcher exits', async () => {
    const pid = tunnelHost.tunnelPid();
    assert.ok(pid, 'the fake tunnel ran');
    await launcher.stop();
    launcher = null;
    await waitFor(
      () => {
        try {
          process.kill(pid, 0);
          return false;
        } catch {
          return true;
        }
      },
      { timeout: 15_000, message: 'the tunnel program to end' },
    );
  });
});
