// End-to-end: the Settings page, the key-binding editor and the skin editor
// in the real launcher window, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PLAYER, startFakeIdentity } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  answerAuthorize,
  answerWith,
  By,
  callBackend,
  curtainIdle,
  exists,
  fakeOpener,
  makeHome,
  pageErrors,
  pngImage,
  button,
  byLabel,
  shots,
  waitForMessage,
  plantProfiles,
  profileDir,
  recordCalls,
  recordedCalls,
  screenshot,
  settled,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

// Clicks a toggle and waits for it to change.
async function flip(driver, testId) {
  const css = `[data-testid="${testId}"] input`;
  const checked = () => driver.executeScript('return document.querySelector(arguments[0]).checked', css);
  const before = await checked();
  // A click that lands while a just-opened tab still animates in can miss;
  // it is repeated only when the switch has not moved within two seconds.
  for (let attempt = 1; ; attempt++) {
    await driver.findElement(By.css(`[data-testid="${testId}"]`)).click();
    try {
      await waitFor(async () => (await checked()) !== before, { timeout: attempt < 3 ? 2_000 : 10_000, message: `${testId} to change` });
      return;
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
}

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));
const optionsOf = (home, id) => {
  const file = join(profileDir(home, id), 'instance', 'options.txt');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

describe('settings page', { timeout: 400_000 }, () => {
  let launcher;
  let home;
  let meta;
  let settingsFile;
  let opener;

  before(async () => {
    meta = await startFakeMeta();
    home = makeHome();
    plantProfiles(home, { installedAt: '1765000000' });
    mkdirSync(join(home.root, 'Downloads'), { recursive: true });
    settingsFile = join(home.data, 'launcher-settings.json');
    // The export shows the saved preset in the file manager.
    opener = fakeOpener(home);
    launcher = await startLauncher({ home, env: { ...meta.env, PATH: opener.path, XDG_DOWNLOAD_DIR: join(home.root, 'Downloads') } });
    await waitForFrame(launcher.driver);
    assert.equal(await recordCalls(launcher.driver), true);
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  it('opens from the title bar, previews a mode change and saves it to disk', async () => {
    const { driver } = launcher;
    await byLabel(driver, 'Open settings').click();
    await waitFor(() => exists(driver, '[data-page="settings"]'), { message: 'the Settings page' });
    await curtainIdle(driver);
    await waitFor(async () => !(await exists(driver, '[data-testid="settings-progress"]')), { message: 'the page to finish loading' });
    assert.equal(await driver.executeScript('return location.pathname'), '/setting');
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), false);
    await shots(driver, 'settings-general');

    await driver.findElement(By.css('[data-tab="performance"]')).click();
    const before = (await recordedCalls(driver, 'preview_optimization_summary')).length;
    await driver.findElement(By.css('.choice-card[data-value="fps"]')).click();
    const call = await waitFor(
      async () => (await recordedCalls(driver, 'preview_optimization_summary')).slice(before).find((c) => c.args?.nextSettings?.optimization_mode === 'fps'),
      { message: 'the preview for FPS mode' },
    );
    assert.ok(call);
    // Typing in the Java options box sends one preview after the pause, not one a key.
    const typed = '-Dvelmora.e2e=true';
    const beforeTyping = (await recordedCalls(driver, 'preview_optimization_summary')).length;
    await driver.findElement(By.css('textarea[aria-label="Custom Java Options"]')).sendKeys(typed);
    await waitFor(async () => (await recordedCalls(driver, 'preview_optimization_summary')).some((c) => c.args?.nextSettings?.custom_jvm_args === typed), {
      message: 'the preview with the typed options',
    });
    const sent = (await recordedCalls(driver, 'preview_optimization_summary')).length - beforeTyping;
    assert.ok(sent < typed.length, `${sent} previews for ${typed.length} keys`);
    assert.match(
      await text(driver, '[data-page="settings"]'),
      /Min heap saves as Auto\. Max heap saves as Auto\. Heap overrides stay in valid launch ranges\./,
    );

    await byLabel(driver, 'Save changes').click();
    await waitForMessage(driver, 'Launcher settings saved. Global keybinds are synced to every non-profile install.');
    const saved = (await recordedCalls(driver, 'update_launcher_settings')).at(-1);
    assert.equal(saved.args.nextSettings.optimization_mode, 'fps');
    const onDisk = readJson(settingsFile);
    assert.equal(onDisk.optimization_mode, 'fps');
    assert.equal(onDisk.custom_jvm_args, typed);
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), false);
    await shots(driver, 'settings-performance');
  });

  it('explains and saves swapped heap bounds', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-testid="min-heap"] input')).sendKeys('8192');
    await driver.findElement(By.css('[data-testid="max-heap"] input')).sendKeys('4096');
    await waitFor(async () => (await text(driver, '[data-testid="save-rules"]')).includes('Min and max will swap on save because min exceeded max.'), {
      message: 'the swap rule',
    });
    await byLabel(driver, 'Save changes').click();
    await waitForMessage(driver, 'Launcher settings saved. Global keybinds are synced to every non-profile install.');
    const onDisk = readJson(settingsFile);
    assert.deepEqual([onDisk.min_heap_mb_override, onDisk.max_heap_mb_override], [4096, 8192]);
    // The page shows what was saved.
    assert.equal(await driver.findElement(By.css('[data-testid="min-heap"] input')).getAttribute('value'), '4096');
  });

  it('asks before leaving with unsaved changes, stays or saves', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-tab="general"]')).click();
    await flip(driver, 'toggle-fullscreen');
    await waitFor(() => byLabel(driver, 'Save changes').isEnabled(), { message: 'Save to be enabled' });
    await driver.findElement(By.css('.nav-entry[data-nav="home"]')).click();
    await waitFor(() => exists(driver, '.leave-dialog[role="dialog"]'), { message: 'the leave dialog' });
    await settled(driver, '.leave-dialog[role="dialog"]');
    await screenshot(driver, 'settings-leave-dialog');
    await button(driver, 'Stay here').click();
    await waitFor(async () => !(await exists(driver, '.leave-dialog[role="dialog"]')), { message: 'the dialog to close' });
    assert.equal(await driver.executeScript('return location.pathname'), '/setting');
    assert.equal(readJson(settingsFile).fullscreen_on_launch, false);

    await driver.findElement(By.css('.nav-entry[data-nav="home"]')).click();
    await waitFor(() => exists(driver, '.leave-dialog[role="dialog"]'), { message: 'the leave dialog again' });
    await settled(driver, '.leave-dialog[role="dialog"]');
    await driver.findElement(By.xpath("//div[contains(@class,'leave-dialog')]//button[normalize-space()='Save changes']")).click();
    await waitFor(() => exists(driver, '[data-page="home"]'), { message: 'Home after saving' });
    assert.equal(readJson(settingsFile).fullscreen_on_launch, true);
    await curtainIdle(driver);
    await byLabel(driver, 'Open settings').click();
    await curtainIdle(driver);
    await waitFor(() => exists(driver, '[data-page="settings"]'), { message: 'Settings again' });
    await waitFor(async () => !(await exists(driver, '[data-testid="settings-progress"]')), { message: 'the page to load' });
  });

  it('undoes, and resets only after the question is answered yes', async () => {
    const { driver } = launcher;
    await flip(driver, 'toggle-fullscreen');
    await byLabel(driver, 'Undo changes').click();
    await waitForMessage(driver, 'Changes reverted to the last saved settings.');
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), false);

    await byLabel(driver, 'Reset all settings to defaults').click();
    await waitFor(() => exists(driver, '[data-testid="confirm-dialog"]'), { message: 'the reset question' });
    assert.equal(await text(driver, '#confirm-question'), 'Reset all launcher settings to their defaults?');
    await driver.findElement(By.css('[data-testid="confirm-no"]')).click();
    assert.equal(readJson(settingsFile).optimization_mode, 'fps', 'declining changes nothing');

    const events = await driver.executeScript(
      `window.__settingsEvents = 0; window.addEventListener('velmora:launcher-settings-changed', () => window.__settingsEvents++); return 0;`,
    );
    assert.equal(events, 0);
    await byLabel(driver, 'Reset all settings to defaults').click();
    await driver.findElement(By.css('[data-testid="confirm-yes"]')).click();
    await waitForMessage(driver, 'Launcher settings reset to defaults.');
    const onDisk = readJson(settingsFile);
    assert.equal(onDisk.optimization_mode, 'auto');
    assert.equal(onDisk.fullscreen_on_launch, false);
    assert.equal(await driver.executeScript('return window.__settingsEvents'), 0, 'reset sends no settings-changed event');
  });

  it('searches across tabs and shows the overview', async () => {
    const { driver } = launcher;
    const search = byLabel(driver, 'Search all settings');
    await search.sendKeys('disc');
    const ids = async () => driver.executeScript(`return [...document.querySelectorAll('[data-section]')].map((e) => e.dataset.section)`);
    await waitFor(async () => JSON.stringify(await ids()) === '["presence"]', { message: 'only the Presence section' });
    await byLabel(driver, 'Clear settings search').click();
    await byLabel(driver, 'Search all settings').sendKeys('xyz');
    await waitFor(async () => (await text(driver, '[data-page="settings"]')).includes('No settings matched "xyz".'), { message: 'the no-match line' });
    await driver.findElement(By.css('[data-tab="overview"]')).click();
    assert.equal(await byLabel(driver, 'Search all settings').getAttribute('value'), '');
    await waitFor(async () => (await text(driver, '[data-testid="warnings"]')).includes('Settings look good'), { message: 'the warnings' });
    await waitFor(async () => !(await text(driver, '[data-testid="preview-memory"]')).includes('Select a profile'), { message: 'the launch preview' });
    assert.match(await text(driver, '[data-testid="preview-memory"]'), /^MEMORY\s*Minecraft will use \d+ MB minimum and \d+ MB maximum\.$/i);
    await shots(driver, 'settings-overview');
    await driver.findElement(By.css('[data-tab="controls"]')).click();
    await shots(driver, 'settings-keybinds');
  });

  it('says in its own words when a save is refused or the settings answer is malformed', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-tab="general"]')).click();
    // The backend refuses the save (a plain error text) and, on reload,
    // answers something that is not a settings record.
    await answerWith(driver, 'update_launcher_settings', [{ err: 'No space left on device' }]);
    await answerWith(driver, 'get_launcher_settings', [{ ok: [1, 2, 3] }]);
    await flip(driver, 'toggle-fullscreen');
    await byLabel(driver, 'Save changes').click();
    await waitForMessage(driver, 'Could not save launcher settings.');
    // The backend's words stay beneath the page's own text.
    assert.equal(await text(driver, '[data-testid="settings-message-detail"]'), 'No space left on device');
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), true, 'the page stays usable');

    await byLabel(driver, 'Refresh settings').click();
    await waitFor(() => exists(driver, '[data-testid="confirm-dialog"]'), { message: 'the reload question' });
    assert.equal(await text(driver, '#confirm-question'), 'Reload saved settings? Your unsaved changes will be discarded.');
    await driver.findElement(By.css('[data-testid="confirm-yes"]')).click();
    await waitForMessage(driver, 'Could not load launcher settings.');
    // The previous state is kept: the change is still there to save.
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), true);
    await answerWith(driver, 'update_launcher_settings', []);
    await answerWith(driver, 'get_launcher_settings', []);
    await byLabel(driver, 'Refresh settings').click();
    await driver.findElement(By.css('[data-testid="confirm-yes"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="settings-message"]')), { message: 'the error to clear after a good load' });
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), false);
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('notices a binding changed in the game and offers it to the global layout', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-tab="controls"]')).click();
    await waitFor(async () => (await text(driver, '[data-testid="kb-live-sync"]')) === 'Watching options.txt.', { message: 'the live sync' });
    // The game writes its options file.
    const file = join(profileDir(home, 'fabric-1.20.1'), 'instance', 'options.txt');
    const lines = optionsOf(home, 'fabric-1.20.1')
      .split('\n')
      .filter((l) => l && !l.startsWith('key_key.jump:'));
    writeFileSync(file, [...lines, 'key_key.jump:key.keyboard.j', ''].join('\n'));
    await waitFor(() => exists(driver, '[data-testid="in-game-prompt"]'), { message: 'the in-game change prompt' });
    const prompt = await text(driver, '[data-testid="in-game-prompt"]');
    assert.match(prompt, /In-Game Keybind Change/);
    assert.match(prompt, /Jump: J/);
    await button(driver, 'Update Global').click();
    await waitForMessage(driver, 'In-game keybind change updated in Global Keybinds and synced everywhere.');
    const saved = readJson(settingsFile).keybinding_overrides;
    assert.deepEqual(
      saved.filter((o) => o.option_key === 'key_key.jump').map((o) => o.value),
      ['key.keyboard.j'],
    );
    assert.equal(await exists(driver, '[data-testid="in-game-prompt"]'), false);
  });

  it('captures a key, flags the conflict and fixes it, then saves into options.txt', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-tab="controls"]')).click();
    await button(driver, 'Open Keybinds').click();
    await waitFor(() => exists(driver, '[data-testid="keybind-editor"]'), { message: 'the keybind editor' });
    await waitFor(() => exists(driver, '.kb-row[data-option-key="key_key.jump"]'), { message: 'the Jump row' });
    const jump = () => driver.findElement(By.css('.kb-row[data-option-key="key_key.jump"]'));
    await (await jump()).findElement(By.xpath(".//button[normalize-space()='Capture']")).click();
    await waitFor(async () => (await text(driver, '[data-testid="kb-live-sync"]')) === 'Waiting for a key press.', { message: 'the capture' });
    await driver.actions().sendKeys('e').perform();
    await waitFor(() => exists(driver, '[data-testid="keybind-conflict"]'), { message: 'the conflict question' });
    assert.equal(await text(driver, '#kb-conflict-title'), 'E is already in use');
    assert.match(
      await text(driver, '[data-testid="keybind-conflict"]'),
      /Jump is assigned to E, which is already used by Inventory\. Do you want to use E for two things\?/,
    );
    await screenshot(driver, 'keybind-conflict');
    await button(driver, 'Keep both').click();
    const issueText = await waitFor(
      async () => {
        const t = await text(driver, '[data-testid="kb-editor-issues"]');
        return t.toLowerCase().includes('errors') ? t : null;
      },
      { message: 'an error' },
    ).catch(async (e) => {
      await screenshot(driver, 'debug-keybind');
      throw new Error(
        `${e.message}: ${await text(driver, '[data-testid="kb-editor-issues"]')} / ${await text(driver, '.kb-row[data-option-key="key_key.jump"]')}`,
      );
    });
    assert.equal(issueText.toLowerCase(), '1 errors');
    const flagged = await text(driver, '.kb-row[data-option-key="key_key.inventory"]');
    assert.match(flagged, /Duplicate Keybind/);
    // The suggestion moves the row and clears the error.
    const row = await driver.findElement(
      By.xpath("//div[contains(@class,'kb-row')][.//*[contains(.,'Duplicate Keybind')]][.//button[starts-with(normalize-space(),'Use ')]]"),
    );
    await row.findElement(By.xpath(".//button[starts-with(normalize-space(),'Use ')]")).click();
    await waitFor(async () => !(await text(driver, '[data-testid="kb-editor-issues"]')).toLowerCase().includes('errors'), { message: 'the error to clear' });
    await shots(driver, 'keybind-editor');

    // A typed clash, then the automatic fixer.
    const input = await (await jump()).findElement(By.css('input'));
    // Reset clears Jump's global override; the field is empty to type into.
    await byLabel(driver, 'Reset Jump').click();
    await waitFor(async () => (await input.getAttribute('value')) === '', { message: 'the Jump field to empty' });
    // A typed key is checked once it is complete: on Enter.
    await input.sendKeys('q', '\uE007');
    await waitFor(() => exists(driver, '[data-testid="keybind-conflict"]'), { message: 'the second conflict' }).catch(async (e) => {
      await screenshot(driver, 'debug-second');
      throw new Error(`${e.message}: ${await input.getAttribute('value')} ${await text(driver, '.kb-row[data-option-key="key_key.jump"]')}`);
    });
    await button(driver, 'Keep both').click();
    await waitFor(async () => (await text(driver, '[data-testid="kb-editor-issues"]')).toLowerCase().includes('errors'), { message: 'the typed clash' });
    await driver.findElement(By.css('[data-action="Auto Fix Conflicts"]')).click();
    await waitFor(async () => !(await text(driver, '[data-testid="kb-editor-issues"]')).toLowerCase().includes('errors'), { message: 'auto-fix' });
    await waitForMessage(driver, 'Smart resolver staged conflict fixes. Review them, then save.');
    const jumpValue = await text(driver, '.kb-row[data-option-key="key_key.jump"] [data-testid="kb-current"]');

    await driver.actions().sendKeys('\uE00C').perform();
    await waitFor(async () => !(await exists(driver, '[data-testid="keybind-editor"]')), { message: 'the editor to close' });
    await byLabel(driver, 'Save changes').click();
    await waitForMessage(driver, 'Launcher settings saved. Global keybinds are synced to every non-profile install.').catch(async (e) => {
      const last = (await recordedCalls(driver, 'update_launcher_settings')).at(-1);
      throw new Error(
        `${e.message} ${JSON.stringify(await callBackend(driver, 'update_launcher_settings', last.args))} ${JSON.stringify(last.args.nextSettings.keybinding_overrides)}`,
      );
    });
    const overrides = readJson(join(home.data, 'launcher-settings.json')).keybinding_overrides;
    const jumpOverride = overrides.find((o) => o.option_key === 'key_key.jump');
    assert.ok(jumpOverride, 'the Jump override is saved');
    assert.equal(jumpValue.toLowerCase(), jumpOverride.value.replace('key.keyboard.', '').replace('key.mouse.', 'mouse ').replace(/\./g, ' '));
    await waitFor(() => optionsOf(home, 'vanilla-1.19.4').includes(`key_key.jump:${jumpOverride.value}`), { message: 'the global layout in options.txt' });
  });

  it('switches the active profile to its own bindings, writes its options.txt and exports a preset', async () => {
    const { driver } = launcher;
    await button(driver, 'Open Keybinds').click();
    await waitFor(() => exists(driver, '[data-testid="keybind-editor"]'), { message: 'the editor' });
    await driver.findElement(By.xpath("//div[@class='kb-switch']/button[normalize-space()='Profile']")).click();
    await waitFor(
      async () => (await text(driver, '#kb-title')) === 'Minecraft Controls' && (await text(driver, '.kb-head')).toLowerCase().includes('profile mode'),
      { message: 'profile mode' },
    );
    const sprint = await waitFor(async () => (await driver.findElements(By.css('.kb-row[data-option-key="key_key.sprint"]')))[0], {
      message: 'the Sprint row',
    });
    await sprint.findElement(By.xpath(".//button[normalize-space()='Capture']")).click();
    await driver.actions().sendKeys('g').perform();
    await waitFor(async () => (await text(driver, '.kb-row[data-option-key="key_key.sprint"] [data-testid="kb-current"]')) === 'G', { message: 'Sprint on G' });

    await driver.findElement(By.css('[data-action="Export"]')).click();
    await waitFor(async () => (await text(driver, '[data-testid="settings-message"]').catch(() => '')).startsWith('Downloaded successfully: '), {
      message: 'the export status',
    }).catch(async (e) => {
      const last = (await recordedCalls(driver, 'export_keybinding_preset')).at(-1);
      throw new Error(
        `${e.message} ${JSON.stringify(last && (await callBackend(driver, 'export_keybinding_preset', last.args)))} ${await text(driver, '[data-action="Export"]')}`,
      );
    });
    const path = (await text(driver, '[data-testid="settings-message"]')).slice('Downloaded successfully: '.length);
    const preset = readJson(path);
    assert.equal(preset.mode, 'profile');
    assert.equal(preset.profile.id, 'fabric-1.20.1');
    assert.ok(preset.overrides.some((o) => o.option_key === 'key_key.sprint' && o.value === 'key.keyboard.g'));
    assert.match(path, /velmora-profile-keybinds/);
    assert.ok(
      opener.opened().some((p) => path.startsWith(p) || p.startsWith(join(home.root, 'Downloads'))),
      'the preset is shown in its folder',
    );

    await driver.actions().sendKeys('\uE00C').perform();
    await byLabel(driver, 'Save changes').click();
    await waitForMessage(driver, 'Settings saved. Profile keybinds are scoped to the active profile.');
    assert.equal(readJson(join(home.data, 'launcher-settings.json')).profile_keybinding_modes['fabric-1.20.1'], 'profile');
    await waitFor(() => optionsOf(home, 'fabric-1.20.1').includes('key_key.sprint:key.keyboard.g'), { message: 'the profile options.txt' });
    assert.ok(!optionsOf(home, 'vanilla-1.19.4').includes('key_key.sprint:key.keyboard.g'), 'the other profile keeps the global layout');
    assert.deepEqual(await pageErrors(driver), []);
  });
  it('asks before a profile card deletes the whole profile folder', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).click();
    await waitFor(() => exists(driver, '.version-card[data-profile-id="vanilla-1.19.4"]'), { message: 'the Versions page' });
    await curtainIdle(driver);
    const folder = profileDir(home, 'vanilla-1.19.4');
    const del = () => driver.findElement(By.css('.version-card[data-profile-id="vanilla-1.19.4"] [aria-label="Delete version"]'));
    await (await del()).click();
    await waitFor(() => exists(driver, '[data-testid="confirm-dialog"]'), { message: 'the delete question' });
    assert.equal(await text(driver, '#confirm-question'), 'Delete Vanilla 1.19.4? Its whole folder is removed, worlds included.');
    await driver.findElement(By.css('[data-testid="confirm-no"]')).click();
    assert.equal((await recordedCalls(driver, 'delete_installed_version')).length, 0, 'declining deletes nothing');
    assert.ok(existsSync(folder));
    await (await del()).click();
    await driver.findElement(By.css('[data-testid="confirm-yes"]')).click();
    await waitFor(async () => !(await exists(driver, '.version-card[data-profile-id="vanilla-1.19.4"]')), { message: 'the card to go' });
    assert.deepEqual(
      (await recordedCalls(driver, 'delete_installed_version')).map((c) => c.args),
      [{ profileId: 'vanilla-1.19.4' }],
    );
    assert.equal(existsSync(folder), false);
  });
});

describe('skin editor', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let identity;
  let online;
  let downloads;

  before(async () => {
    identity = await startFakeIdentity();
    online = await startFakeMeta();
    home = makeHome();
    downloads = join(home.root, 'Downloads');
    mkdirSync(downloads, { recursive: true });
    const opener = fakeOpener(home);
    launcher = await startLauncher({
      home,
      env: { ...identity.env, ...identity.capesEnv, PATH: opener.path, VELMORA_PROBE_TARGETS: online.env.VELMORA_PROBE_TARGETS, XDG_DOWNLOAD_DIR: downloads },
    });
    await waitForFrame(launcher.driver);
    // Sign in through the fake chain, as the player would.
    const { driver } = launcher;
    await driver.findElement(By.css('[data-testid="account-signin"]')).click();
    await answerAuthorize(opener);
    await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the signed-in account' });
    assert.equal(await recordCalls(driver), true);
  });

  after(async () => {
    await launcher?.stop();
    await identity?.close();
    await online?.close();
    home?.cleanup();
  });

  const editButton = (driver) => driver.findElement(By.xpath("//section[contains(@class,'skin-section')]//button[contains(., 'Edit Skin')]"));
  const fileInput = async (driver) => {
    const input = await driver.findElement(By.css('[data-testid="skin-file-input"]'));
    await driver.executeScript(
      'arguments[0].hidden = false; arguments[0].style.cssText = "position:fixed;left:0;top:0;width:2px;height:2px;opacity:0.01";',
      input,
    );
    return input;
  };

  it("opens with the account's choices and refuses wrong files in words", async () => {
    const { driver } = launcher;
    await waitFor(() => editButton(driver).isEnabled(), { message: 'Edit Skin' });
    await editButton(driver).click();
    await waitFor(() => exists(driver, '[data-testid="skin-editor"]'), { message: 'the skin editor' });
    await waitFor(async () => (await driver.findElements(By.css('[data-cape-panel="minecraft"] .cape-card'))).length === 2, {
      message: 'the two Minecraft capes',
    });
    assert.equal(await button(driver, 'Save changes').isEnabled(), false);
    assert.match(await text(driver, '[data-cape-panel="launcher"]'), /1 velmora capes available/);
    assert.match(await text(driver, '[data-cape-panel="launcher"] .cape-card'), /Active\s*Ember/i);

    const big = join(home.root, 'big.png');
    writeFileSync(big, Buffer.concat([pngImage(64, 64), Buffer.alloc(10 * 1024 * 1024)]));
    await (await fileInput(driver)).sendKeys(big);
    await waitFor(async () => (await text(driver, '[data-testid="skin-error"]').catch(() => '')).startsWith('That skin file is too large'), {
      message: 'the size error',
    });
    const wrong = join(home.root, 'wrong.png');
    writeFileSync(wrong, pngImage(32, 32));
    await (await fileInput(driver)).sendKeys(wrong);
    await waitFor(
      async () =>
        (await text(driver, '[data-testid="skin-error"]').catch(() => '')) === 'That image is 32 x 32 pixels. Minecraft skins are 64 x 64 (or 64 x 32) pixels.',
      {
        message: 'the dimension error',
      },
    );
    const jpeg = join(home.root, 'skin.jpg');
    writeFileSync(jpeg, 'not a png');
    await (await fileInput(driver)).sendKeys(jpeg);
    await waitFor(async () => (await text(driver, '[data-testid="skin-error"]').catch(() => '')) === 'Please choose a PNG skin file.', {
      message: 'the PNG error',
    });
    assert.equal(await text(driver, '[data-testid="skin-file-name"]'), 'No skin selected');
  });

  it('downloads the account skin through the backend', async () => {
    const { driver } = launcher;
    await button(driver, 'Download skin').click();
    await waitFor(() => exists(driver, '[data-testid="skin-download"]'), { message: 'the download notice' });
    const notice = await text(driver, '[data-testid="skin-download"]');
    assert.match(notice, new RegExp(`${PLAYER.name.toLowerCase()}-skin\\.png`));
    assert.ok(readdirSync(downloads).includes(`${PLAYER.name.toLowerCase()}-skin.png`));
    await button(driver, 'Ok!').click();
  });

  it('saves a new skin, slim arms, a Minecraft cape and a hidden launcher cape in that order', async () => {
    const { driver } = launcher;
    const good = join(home.root, 'my-skin.png');
    writeFileSync(good, pngImage(64, 64));
    await (await fileInput(driver)).sendKeys(good);
    await waitFor(async () => (await text(driver, '[data-testid="skin-file-name"]')) === 'my-skin.png', { message: 'the chosen file' });
    await driver.findElement(By.css('[data-arm="slim"]')).click();
    await driver.findElement(By.css('[data-cape-panel="minecraft"] .cape-card[data-cape-id="mc-cape-2"]')).click();
    await driver.findElement(By.xpath("//section[@data-cape-panel='launcher']//button[normalize-space()='Hide Cape']")).click();
    assert.equal(await text(driver, '[data-testid="skin-status"]'), 'Velmora cape will be hidden after saving.');
    await driver.sleep(600);
    await screenshot(driver, 'skin-editor-staged');
    await shots(driver, 'skin-editor');

    // A file chosen in the page is saved by the page itself.
    await button(driver, 'Download skin').click();
    await waitFor(async () => (await text(driver, '[data-testid="skin-status"]').catch(() => '')) === 'Skin downloaded.', { message: 'the local download' });
    assert.equal((await recordedCalls(driver, 'export_skin_download_from_url')).filter((c) => String(c.args.url).startsWith('blob:')).length, 0);
    // WebKit saves it where GLib's download folder points: here, with no
    // user-dirs file, the home folder.
    const saved = join(home.root, `${PLAYER.name.toLowerCase()}-skin.png`);
    await waitFor(() => existsSync(saved) && readFileSync(saved).equals(readFileSync(good)), { message: 'the chosen file saved by the page' });

    // A refused call stops the sequence and shows the service's words.
    identity.state.failNext = 'PUT /minecraft/profile/capes/active';
    const start = identity.bodies.length;
    await button(driver, 'Save changes').click();
    await waitFor(() => exists(driver, '[data-testid="skin-error"]'), { message: 'the refused save' });
    assert.match(await text(driver, '[data-testid="skin-error"]'), /maintenance/);
    assert.deepEqual(
      identity.bodies.slice(start).map((b) => b.call),
      ['POST /minecraft/profile/skins', 'PUT /minecraft/profile/capes/active'],
    );

    const again = identity.bodies.length;
    await button(driver, 'Save changes').click();
    await waitFor(async () => (await text(driver, '[data-testid="skin-status"]').catch(() => '')) === 'Saved.', { timeout: 20_000, message: 'Saved.' });
    const calls = identity.bodies.slice(again);
    assert.deepEqual(
      calls.map((b) => b.call),
      ['POST /minecraft/profile/skins', 'PUT /minecraft/profile/capes/active', 'DELETE /capes/account/capes/active'],
    );
    assert.match(calls[0].type, /multipart/);
    assert.match(calls[0].body, /name="variant"\r\n\r\nslim/);
    assert.match(calls[1].body, /"capeId":\s*"mc-cape-2"/);
    assert.equal(await text(driver, '[data-testid="skin-file-name"]'), 'No skin selected');
    assert.match(await text(driver, '.skin-editor-account'), /Slim arms/);
    assert.match(await text(driver, '.skin-editor-foot'), /Changes are saved to your account\./);
  });

  it('resets the skin after the confirmation', async () => {
    const { driver } = launcher;
    await button(driver, 'Reset skin').click();
    assert.equal(await text(driver, '#skin-confirm-title'), 'Delete uploaded skin?');
    await button(driver, 'Delete skin').click();
    await waitFor(async () => (await text(driver, '[data-testid="skin-status"]').catch(() => '')) === 'Skin reset.', { message: 'Skin reset.' });
    assert.equal(identity.state.skinUrl, null);
    assert.equal(identity.bodies.at(-1).call, 'DELETE /minecraft/profile/skins/active');
    await button(driver, 'Close').click();
    await waitFor(async () => !(await exists(driver, '[data-testid="skin-editor"]')), { message: 'the editor to close' });
    assert.deepEqual(await pageErrors(driver), []);
    // The backend's own command answers too.
    const answer = await callBackend(driver, 'get_active_account_skin_profile');
    assert.equal(answer.ok.skin, null);
  });
});
