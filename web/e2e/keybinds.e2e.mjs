// End-to-end: the key-binding editor and the Settings page's saving in the
// real window, with 300 installed profiles whose options.txt every global
// save rewrites.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import {
  button,
  byLabel,
  By,
  curtainIdle,
  exists,
  makeHome,
  pageErrors,
  profileDir,
  recordCalls,
  screenshot,
  shots,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
  waitForMessage,
} from './harness.mjs';

const PROFILE_COUNT = 300;
const ENTER = '\uE007';
const TAB = '\uE004';
const SAVED = 'Launcher settings saved. Global keybinds are synced to every non-profile install.';

// PROFILE_COUNT vanilla profiles, the first one active, each with the
// options.txt the game leaves behind.
function plantManyProfiles(home) {
  const versions = [];
  for (let i = 0; i < PROFILE_COUNT; i += 1) {
    const id = `vanilla-1.20.${i}`;
    const dir = profileDir(home, id);
    mkdirSync(join(dir, 'instance'), { recursive: true });
    writeFileSync(
      join(dir, 'instance', 'options.txt'),
      ['version:3465', 'key_key.jump:key.keyboard.space', 'key_key.sprint:key.keyboard.left.control', 'key_key.back:key.keyboard.s', ''].join('\n'),
    );
    versions.push({
      id,
      game_version: '1.20.1',
      loader_id: 'vanilla',
      loader_version: '1.20.1',
      display_name: `Vanilla ${i}`,
      installed_at: String(1765000000 + i),
      install_dir: dir,
    });
  }
  writeFileSync(join(home.data, 'minecraft', 'installed_versions.json'), JSON.stringify({ versions, active: versions[0].id }, null, 2));
}

const optionsOf = (home, i) => readFileSync(join(profileDir(home, `vanilla-1.20.${i}`), 'instance', 'options.txt'), 'utf8');
const row = (driver, key) => driver.findElement(By.css(`.kb-row[data-option-key="${key}"]`));
const keyField = async (driver, key) => (await row(driver, key)).findElement(By.css('input.kb-input'));

// Replaces what a key field holds by typing, as a player does.
async function retype(field, ...keys) {
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (keys.length > 0) await field.sendKeys(...keys);
}

async function openEditor(driver) {
  await button(driver, 'Open Keybinds').click();
  await waitFor(() => exists(driver, '.kb-row[data-option-key="key_key.jump"]'), { message: 'the keybind editor' });
}

async function closeEditor(driver) {
  await driver.findElement(By.css('[data-testid="keybind-editor"] .kb-head [aria-label="Close"]')).click();
  await waitFor(async () => !(await exists(driver, '[data-testid="keybind-editor"]')), { message: 'the editor to close' });
}

describe('key bindings over 300 profiles', { timeout: 600_000 }, () => {
  let launcher;
  let home;

  before(async () => {
    home = makeHome();
    plantManyProfiles(home);
    launcher = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' } });
    await waitForFrame(launcher.driver);
    assert.equal(await recordCalls(launcher.driver), true);
    const { driver } = launcher;
    await byLabel(driver, 'Open settings').click();
    await waitFor(() => exists(driver, '[data-page="settings"]'), { message: 'the Settings page' });
    await curtainIdle(driver);
    await driver.findElement(By.css('[data-tab="controls"]')).click();
    await waitFor(async () => (await text(driver, '[data-testid="kb-live-sync"]')) === 'Watching options.txt.', { message: 'the live sync' });
  });

  after(async () => {
    await launcher?.stop();
    home?.cleanup();
  });

  it('saves the global layout into every profile without taking its own write for an in-game change', async () => {
    const { driver } = launcher;
    // Each save rewrites 300 options files while the live sync keeps
    // polling the active one; none of them may raise the in-game prompt.
    for (const key of ['j', 'k', 'h', 'u']) {
      await openEditor(driver);
      await retype(await keyField(driver, 'key_key.jump'), key, ENTER);
      await waitFor(async () => (await text(driver, '.kb-row[data-option-key="key_key.jump"] [data-testid="kb-current"]')) === key.toUpperCase(), {
        message: `Jump on ${key}`,
      }).catch(async (e) => {
        await screenshot(driver, 'debug-jump');
        throw new Error(`${e.message}: the field holds "${await (await keyField(driver, 'key_key.jump')).getAttribute('value')}"`);
      });
      await closeEditor(driver);
      const started = Date.now();
      await byLabel(driver, 'Save changes').click();
      await waitForMessage(driver, SAVED);
      const took = Date.now() - started;
      // Two and a half live sync periods after the save: still no prompt.
      const quietUntil = Date.now() + 3000;
      while (Date.now() < quietUntil) {
        assert.equal(await exists(driver, '[data-testid="in-game-prompt"]'), false, `no in-game prompt after the save to ${key} (${took} ms)`);
        assert.notEqual(await text(driver, '[data-testid="kb-live-sync"]'), 'In-game change detected.');
        await driver.sleep(150);
      }
      assert.match(optionsOf(home, PROFILE_COUNT - 1), new RegExp(`^key_key\\.jump:key\\.keyboard\\.${key}$`, 'm'));
      assert.match(optionsOf(home, 0), new RegExp(`^key_key\\.jump:key\\.keyboard\\.${key}$`, 'm'));
    }
    assert.deepEqual(
      JSON.parse(readFileSync(join(home.data, 'launcher-settings.json'), 'utf8')).profile_keybinding_modes,
      {},
      'the active profile still follows the global layout',
    );

    // A change the game makes afterwards is still noticed.
    const file = join(profileDir(home, 'vanilla-1.20.0'), 'instance', 'options.txt');
    writeFileSync(file, optionsOf(home, 0).replace(/^key_key\.jump:.*$/m, 'key_key.jump:key.keyboard.y'));
    await waitFor(() => exists(driver, '[data-testid="in-game-prompt"]'), { message: 'the prompt for a real in-game change' });
    assert.match(await text(driver, '[data-testid="in-game-prompt"]'), /Jump: Y/);
    await button(driver, 'Update Global').click();
    await waitForMessage(driver, 'In-game keybind change updated in Global Keybinds and synced everywhere.');
    // Its own write of the other 299 files raises no second prompt.
    await driver.sleep(3000);
    assert.equal(await exists(driver, '[data-testid="in-game-prompt"]'), false);
    assert.match(optionsOf(home, 150), /^key_key\.jump:key\.keyboard\.y$/m);
  });

  it('keeps a typed key name staged until Enter or leaving the field', async () => {
    const { driver } = launcher;
    await openEditor(driver);
    const field = await keyField(driver, 'key_key.jump');
    const jumpKey = () => text(driver, '.kb-row[data-option-key="key_key.jump"] [data-testid="kb-current"]');
    const before = await jumpKey();
    await retype(field);
    // "s" alone would be Move Backward's key; "space" is nobody else's.
    for (const letter of 'space') {
      await field.sendKeys(letter);
      await driver.sleep(250);
      assert.equal(await exists(driver, '[data-testid="keybind-conflict"]'), false, `no conflict question after "${letter}"`);
    }
    assert.equal(await field.getAttribute('value'), 'space');
    assert.equal(await jumpKey(), before, 'nothing applied before Enter');
    await field.sendKeys(ENTER);
    await waitFor(async () => (await jumpKey()) === 'Space', { message: 'Jump on Space' });
    assert.equal(await exists(driver, '[data-testid="keybind-conflict"]'), false);

    // A complete key that clashes is asked about on Enter ...
    await retype(field, 's', ENTER);
    await waitFor(() => exists(driver, '[data-testid="keybind-conflict"]'), { message: 'the conflict question on Enter' });
    assert.equal(await text(driver, '#kb-conflict-title'), 'S is already in use');
    await screenshot(driver, 'keybind-typed-conflict');
    await button(driver, 'Revert Back').click();
    await waitFor(async () => !(await exists(driver, '[data-testid="keybind-conflict"]')), { message: 'the question to close' });
    // ... and when the field is left.
    const again = await keyField(driver, 'key_key.jump');
    await retype(again, 'q');
    await driver.sleep(300);
    assert.equal(await exists(driver, '[data-testid="keybind-conflict"]'), false, 'not while typing');
    await again.sendKeys(TAB);
    await waitFor(() => exists(driver, '[data-testid="keybind-conflict"]'), { message: 'the conflict question on leaving the field' });
    assert.equal(await text(driver, '#kb-conflict-title'), 'Q is already in use');
    await button(driver, 'Keep both').click();
    assert.equal(await jumpKey(), 'Q');
    await closeEditor(driver);
    await byLabel(driver, 'Undo changes').click();
    await waitForMessage(driver, 'Changes reverted to the last saved settings.');
  });

  it('says what every suggestion button does and shows only the global values in global mode', async () => {
    const { driver } = launcher;
    await openEditor(driver);
    // Move Backward onto W by capture: the global layout now differs from
    // what the profile's options.txt says until the save.
    const back = await row(driver, 'key_key.back');
    await back.findElement(By.xpath(".//button[normalize-space()='Capture']")).click();
    await driver.actions().sendKeys('w').perform();
    await waitFor(() => exists(driver, '[data-testid="keybind-conflict"]'), { message: 'the W conflict' });
    await button(driver, 'Keep both').click();
    const backText = await text(driver, '.kb-row[data-option-key="key_key.back"]');
    assert.match(backText, /Current\s*W/);
    assert.doesNotMatch(backText, /Profile\s*S/, 'the profile file’s old value is not shown in global mode');

    const buttons = await driver.findElements(By.xpath("//div[contains(@class,'kb-row')]//button[starts-with(normalize-space(),'Use ')]"));
    assert.ok(buttons.length >= 5, `${buttons.length} suggestion buttons`);
    for (const b of buttons) {
      const label = (await b.getText()).trim().replace(/^Use /, '');
      const title = await b.getAttribute('title');
      const rowLabel = await driver.executeScript("return arguments[0].closest('.kb-row').querySelector('.kb-row-name strong').textContent", b);
      assert.equal(title, `Set ${rowLabel} to ${label} in Global Keybinds. Saved when you press Save.`);
      assert.equal(await b.getAttribute('aria-label'), title);
    }
    // The visible words say what the plain suggestions are.
    const jumpText = await text(driver, '.kb-row[data-option-key="key_key.jump"]');
    assert.match(jumpText, /Free key for Jump:\s*Use \S+/);
    await shots(driver, 'keybind-rows', [
      [1600, 1000],
      [1100, 720],
    ]);

    // The comparison view is where the profile file's value is shown, named.
    await driver.findElement(By.css('select[aria-label="Filter keybind view"] option[value="different"]')).click();
    await waitFor(async () => /Profile's options\.txt\s*S/.test(await text(driver, '.kb-row[data-option-key="key_key.back"]')), {
      message: 'the compared value',
    });
    await driver.findElement(By.css('select[aria-label="Filter keybind view"] option[value="all"]')).click();
    await closeEditor(driver);
    await byLabel(driver, 'Undo changes').click();
    await waitForMessage(driver, 'Changes reverted to the last saved settings.');
  });

  it('asks before the title bar closes the window with unsaved changes, and saves first', async () => {
    const { driver } = launcher;
    await openEditor(driver);
    await (await row(driver, 'key_key.sprint')).findElement(By.xpath(".//button[normalize-space()='Capture']")).click();
    await driver.actions().sendKeys('v').perform();
    await waitFor(async () => (await text(driver, '.kb-row[data-option-key="key_key.sprint"] [data-testid="kb-current"]')) === 'V', { message: 'Sprint on V' });
    await closeEditor(driver);
    assert.equal(await byLabel(driver, 'Save changes').isEnabled(), true, 'the Sprint change is unsaved');
    await byLabel(driver, 'Close window').click();
    await waitFor(() => exists(driver, '.leave-dialog[role="dialog"]'), { message: 'the leave dialog' });
    assert.match(await text(driver, '.leave-dialog[role="dialog"]'), /You have unsaved changes/);
    await driver.sleep(400);
    await screenshot(driver, 'close-with-unsaved-settings');
    await button(driver, 'Stay here').click();
    await waitFor(async () => !(await exists(driver, '.leave-dialog[role="dialog"]')), { message: 'the dialog to close' });
    assert.equal(await driver.executeScript('return location.pathname'), '/setting', 'still open, still on Settings');
    assert.deepEqual(await pageErrors(driver), []);

    await byLabel(driver, 'Close window').click();
    await waitFor(() => exists(driver, '.leave-dialog[role="dialog"]'), { message: 'the leave dialog again' });
    await driver.findElement(By.xpath("//div[contains(@class,'leave-dialog')]//button[normalize-space()='Save changes']")).click();
    // Saved, then the window closes and the launcher ends.
    await waitFor(
      () =>
        JSON.parse(readFileSync(join(home.data, 'launcher-settings.json'), 'utf8')).keybinding_overrides.some(
          (o) => o.option_key === 'key_key.sprint' && o.value === 'key.keyboard.v',
        ),
      { timeout: 30_000, message: 'the save' },
    );
    await waitFor(
      async () => {
        try {
          await driver.executeScript('return 1');
          return false;
        } catch {
          return true;
        }
      },
      { timeout: 30_000, message: 'the window to close' },
    );
    assert.match(optionsOf(home, 42), /^key_key\.sprint:key\.keyboard\.v$/m);
  });
});
