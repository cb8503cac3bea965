// End-to-end: the content manager as a new player meets it, against a
// stand-in Modrinth: a 600-character description, a fast install, paging by
// scrolling, a store that answers 503 or nothing, a failed download, an
// update cancelled halfway, removing and switching items off.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { LONG_DESCRIPTION, startFakeContent } from './fakeContent.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  By,
  exists,
  failureDetails,
  innerText,
  makeHome,
  openContentManager,
  pageErrors,
  plantProfiles,
  profileDir,
  recordCalls,
  screenshot,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const count = async (driver, css) => (await driver.findElements(By.css(css))).length;
// Clicks an entry of the dialog's left column, scrolled into sight first as
// the player scrolls it (the column scrolls inside short windows).
const choose = async (driver, css) => {
  const entry = await driver.findElement(By.css(css));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', entry);
  await entry.click();
};
// Types a search and waits until its debounced searches have all answered.
const search = async (driver, words) => {
  const field = await driver.findElement(By.css('[data-testid="content-search"]'));
  await driver.executeScript(
    `const f = arguments[0]; const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
     set.call(f, ''); f.dispatchEvent(new Event('input', { bubbles: true }));`,
    field,
  );
  await field.sendKeys(words);
  await driver.sleep(400);
  await waitFor(async () => (await text(driver, '.content-search .muted')) === 'Press Enter', { timeout: 30_000, message: `the search for ${words}` });
};
// Nothing in the dialog reaches past it sideways, and its controls are inside it.
const layout = (driver) =>
  driver.executeScript(`
    const dialog = document.querySelector('[data-testid="content-manager"]').getBoundingClientRect();
    const list = document.querySelector('.content-list');
    const inside = (css) => [...document.querySelectorAll(css)].every((e) => {
      const r = e.getBoundingClientRect();
      return r.width === 0 || (r.left >= dialog.left - 1 && r.right <= dialog.right + 1 && r.right <= innerWidth);
    });
    return {
      listOverflow: list.scrollWidth - list.clientWidth,
      dialogOverflow: document.querySelector('.content-main').scrollWidth - document.querySelector('.content-main').clientWidth,
      installInside: inside('[data-testid="install-button"]'),
      closeInside: inside('[aria-label="Close content manager"]'),
      updateInside: inside('[data-testid="update-installed"]'),
    };
  `);

// The whole dialog inside the window: its frame, the header's buttons, and
// both columns, each of which scrolls inside the dialog to its last entry.
const geometry = (driver) =>
  driver.executeScript(`
    const box = (e) => e.getBoundingClientRect();
    const within = (b, o) => b.top >= o.top - 1 && b.bottom <= o.bottom + 1 && b.left >= o.left - 1 && b.right <= o.right + 1;
    const frame = box(document.querySelector('[data-testid="content-manager"]'));
    const view = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    const column = (css, entries) => {
      const c = document.querySelector(css);
      const scroll = getComputedStyle(c).overflowY;
      c.scrollTop = c.scrollHeight;
      const all = c.querySelectorAll(entries);
      const last = box(all[all.length - 1]);
      const seen = {
        inDialog: within(box(c), frame),
        scrolls: scroll === 'auto' || scroll === 'scroll',
        lastShown: within(last, box(c)) && within(last, frame),
      };
      c.scrollTop = 0;
      return seen;
    };
    return {
      frameInWindow: within(frame, view),
      buttonsInside: [...document.querySelectorAll('[data-testid="update-installed"], [aria-label="Close content manager"]')].every((b) => within(box(b), frame) && within(box(b), view)),
      side: column('.content-side', 'button'),
      list: column('.content-list', '[data-testid="result-card"], [data-testid="content-more"]'),
    };
  `);

describe('content manager, a new player', { timeout: 400_000 }, () => {
  let launcher;
  let home;
  let meta;
  let store;
  let mods;

  before(async () => {
    meta = await startFakeMeta();
    store = await startFakeContent();
    store.setFileDelay(0);
    home = makeHome();
    plantProfiles(home, { ids: ['fabric-1.20.1'], installedAt: String(Math.floor(Date.now() / 1000) - 60) });
    mods = join(profileDir(home, 'fabric-1.20.1'), 'instance', 'mods');
    launcher = await startLauncher({ home, env: { ...meta.env, ...store.env, VELMORA_CURSEFORGE_API_KEY: '' } });
    await sizeWindow(launcher.driver, 1600, 1000);
    await waitForFrame(launcher.driver);
    await recordCalls(launcher.driver);
    await openContentManager(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    await store?.close();
    await meta?.close();
    home?.cleanup();
  });

  it('clamps a 600-character description to two lines and never scrolls sideways', async () => {
    const { driver } = launcher;
    await search(driver, 'cozy');
    await waitFor(async () => (await driver.findElements(By.css('[data-testid="result-card"][data-project="cozyval1"]'))).length === 1, {
      timeout: 30_000,
      message: 'the long card',
    });
    await driver.sleep(500);
    for (const [w, h] of [
      [1600, 1000],
      [1280, 720],
      [1100, 720],
    ]) {
      await sizeWindow(driver, w, h);
      await waitFor(async () => (await driver.executeScript('return [innerWidth, innerHeight]')).join('x') === `${w}x${h}`, {
        message: `the window at ${w}x${h}`,
      });
      await driver.sleep(500);
      const column = { inDialog: true, scrolls: true, lastShown: true };
      assert.deepEqual(await geometry(driver), { frameInWindow: true, buttonsInside: true, side: column, list: column }, `the dialog at ${w}x${h}`);
      const l = await layout(driver);
      assert.deepEqual(l, { listOverflow: 0, dialogOverflow: 0, installInside: true, closeInside: true, updateInside: true }, `at ${w}x${h}`);
      const desc = await driver.findElement(By.css('[data-project="cozyval1"] [data-testid="result-description"]'));
      const box = await driver.executeScript(
        'const e = arguments[0]; return { lines: Math.round(e.clientHeight / parseFloat(getComputedStyle(e).lineHeight)), cut: e.scrollHeight > e.clientHeight };',
        desc,
      );
      assert.deepEqual(box, { lines: 2, cut: true }, `the description at ${w}x${h}`);
      // The whole text stays on hover.
      assert.equal(await desc.getAttribute('title'), LONG_DESCRIPTION);
      await screenshot(driver, `content-search-long-${w}x${h}`);
    }
    await sizeWindow(driver, 1600, 1000);
  });

  it('shows a fast install in the installed list at once, with the activity center out of the way', async () => {
    const { driver } = launcher;
    await search(driver, 'Quick Lamps');
    await waitFor(async () => (await driver.findElements(By.css('[data-testid="result-card"][data-project="qlamps01"]'))).length === 1, {
      timeout: 30_000,
      message: 'Quick Lamps',
    });
    await driver.findElement(By.css('[data-project="qlamps01"] [data-testid="install-button"]')).click();
    await waitFor(() => existsSync(join(mods, 'qlamps01-ql-1.jar')) && existsSync(join(mods, 'lamplib1-lib-1.jar')), {
      timeout: 30_000,
      message: 'both jars',
    });
    await waitFor(async () => (await text(driver, '[data-testid="installed-count"]')) === '2', {
      timeout: 10_000,
      message: 'the count to reach 2 without reopening',
    });
    await driver.findElement(By.css('[data-testid="view-installed"]')).click();
    await waitFor(async () => (await count(driver, '[data-testid="installed-card"]')) === 2, { message: 'two installed cards' });
    assert.equal(await exists(driver, '.activity-panel'), false, 'the activity center opened over the dialog');
    await driver.sleep(500);
    await screenshot(driver, 'content-installed-1600x1000');
  });

  it('asks before removing, and keeps the order when an item is switched off', async () => {
    const { driver } = launcher;
    const order = async () => Promise.all((await driver.findElements(By.css('[data-testid="installed-card"]'))).map((c) => c.getAttribute('data-id')));
    const before = await order();
    const firstId = before[0];
    await driver.findElement(By.css(`[data-testid="installed-card"][data-id="${firstId}"] [data-testid="toggle-button"]`)).click();
    await waitFor(
      async () => (await driver.findElement(By.css(`[data-testid="installed-card"][data-id="${firstId}"]`)).getAttribute('data-enabled')) === 'false',
      {
        message: 'switched off',
      },
    );
    assert.deepEqual(await order(), before, 'the list order after switching the first item off');
    await driver.findElement(By.css(`[data-testid="installed-card"][data-id="${firstId}"] [data-testid="toggle-button"]`)).click();
    await waitFor(
      async () => (await driver.findElement(By.css(`[data-testid="installed-card"][data-id="${firstId}"]`)).getAttribute('data-enabled')) === 'true',
      {
        message: 'switched on',
      },
    );
    assert.deepEqual(await order(), before, 'the list order after switching it on again');

    // Remove: a question first; Cancel keeps the item.
    await driver.findElement(By.css(`[data-testid="installed-card"][data-id="${before[1]}"] [data-testid="remove-button"]`)).click();
    await waitFor(() => exists(driver, '[data-testid="confirm-dialog"]'), { message: 'the remove question' });
    assert.match(await text(driver, '#confirm-question'), /^Remove .+ from Fabric 1\.20\.1\?/);
    await screenshot(driver, 'content-remove-question');
    await driver.findElement(By.css('[data-testid="confirm-no"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="confirm-dialog"]')), { message: 'the question to close' });
    await driver.sleep(300);
    assert.equal(await count(driver, '[data-testid="installed-card"]'), 2);
    assert.equal(readdirSync(mods).length, 2);
  });

  it('cancels "Update installed" through the backend and says what the backend says', async () => {
    const { driver } = launcher;
    store.publish('qlamps01', 'ql-2', 'Quick Lamps 2.0', '2024-06-01T00:00:00Z', []);
    store.publish('lamplib1', 'lib-2', 'Lamp Lib 2.0', '2024-06-01T00:00:00Z', []);
    store.setVersionDelay(2500);
    await driver.findElement(By.css('[data-testid="update-installed"]')).click();
    await waitFor(() => exists(driver, '[data-testid="cancel-updates"]'), { message: 'the cancel button' });
    await driver.findElement(By.css('[data-testid="cancel-updates"]')).click();
    await waitFor(async () => (await exists(driver, '[data-testid="content-error"]')) && (await text(driver, '[data-testid="content-error"]')) !== '', {
      timeout: 30_000,
      message: 'the outcome of the cancel',
    });
    assert.equal(await text(driver, '[data-testid="content-error"]'), 'Mod update cancelled.');
    await waitFor(() => exists(driver, '[data-testid="update-installed"]'), { message: 'the update button back' });
    store.setVersionDelay(0);
    // Nothing was swapped after the cancel: at most the item being fetched
    // when it came, never both.
    const jars = readdirSync(mods).sort();
    assert.ok(!(jars.includes('qlamps01-ql-2.jar') && jars.includes('lamplib1-lib-2.jar')), `both updated: ${jars.join(', ')}`);
    await screenshot(driver, 'content-update-cancelled');
  });

  it('loads more cards as the list scrolls and keeps its place when coming back', async () => {
    const { driver } = launcher;
    await driver.findElement(By.css('[data-testid="view-discover"]')).click();
    await search(driver, 'bulk');
    // Ten at a time, and ten more whenever the end comes within 500 px:
    // scrolling alone brings all 25.
    await waitFor(async () => (await count(driver, '[data-testid="result-card"]')) >= 10, { timeout: 30_000, message: 'the first cards' });
    const first = await count(driver, '[data-testid="result-card"]');
    assert.ok(first < 25, `all ${first} cards at once`);
    assert.equal(await text(driver, '[data-testid="content-more"]'), 'Loading more...');
    await waitFor(
      async () => {
        await driver.executeScript('const l = document.querySelector(".content-list"); l.scrollTop = l.scrollHeight;');
        return (await count(driver, '[data-testid="result-card"]')) === 25;
      },
      { timeout: 15_000, interval: 400, message: 'all cards by scrolling' },
    );
    assert.equal(await exists(driver, '[data-testid="content-more"]'), false);
    await driver.sleep(300);
    await driver.executeScript('document.querySelector(".content-list").scrollTop = 600;');
    await driver.sleep(200);
    const kept = await driver.executeScript('return document.querySelector(".content-list").scrollTop');
    await driver.findElement(By.css('[data-testid="view-installed"]')).click();
    await waitFor(async () => (await count(driver, '[data-testid="installed-card"]')) === 2, { message: 'the installed list' });
    await driver.findElement(By.css('[data-testid="view-discover"]')).click();
    await waitFor(async () => (await count(driver, '[data-testid="result-card"]')) === 25, { message: 'the results again' });
    const back = await driver.executeScript('return document.querySelector(".content-list").scrollTop');
    assert.ok(kept > 300 && Math.abs(back - kept) <= 2, `scroll offset ${kept} before, ${back} after`);
  });

  it('says in words when the store answers 503 or nothing, offers Retry, and never claims "no results"', async () => {
    const { driver } = launcher;
    for (const [mode, words] of [
      [503, 'Could not search Modrinth (server error 503).'],
      ['drop', 'Modrinth did not answer. Check your connection and try again.'],
    ]) {
      store.setSearch(mode);
      await search(driver, `lamp ${mode}`);
      await waitFor(async () => (await exists(driver, '[data-testid="failure-text"]')) && (await text(driver, '[data-testid="failure-text"]')) === words, {
        timeout: 30_000,
        message: `the words for ${mode}`,
      });
      const detail = await failureDetails(driver, '[data-testid="content-error"]');
      // The store's whole request stays behind Details, never beside the words.
      assert.doesNotMatch(await text(driver, '[data-testid="content-error"] [data-testid="failure-text"]'), /https?:/);
      assert.match(detail, mode === 503 ? /HTTP status server error \(503/ : /error sending request|connection|closed/i);
      assert.equal(await exists(driver, '[data-testid="content-empty"]'), false, 'an empty-result text under a failure');
      const colour = await driver.executeScript('return getComputedStyle(document.querySelector("[data-testid=failure-text]")).color');
      assert.notEqual(colour, await driver.executeScript('return getComputedStyle(document.querySelector(".content-head p")).color'));
      await screenshot(driver, `content-search-failed-${mode}`);
    }
    store.setSearch('ok');
    await driver.findElement(By.css('[data-testid="failure-retry"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="failure-text"]')), { timeout: 30_000, message: 'the failure to clear after Retry' });
  });

  it('a failed download says so in words in the dialog and in its notification', async () => {
    const { driver } = launcher;
    store.failFiles('cozyval1', 503);
    await search(driver, 'cozy');
    await waitFor(async () => (await driver.findElements(By.css('[data-project="cozyval1"] [data-testid="install-button"]'))).length === 1, {
      timeout: 30_000,
      message: 'the Cozy Valley card',
    });
    await waitFor(() => driver.findElement(By.css('[data-project="cozyval1"] [data-testid="install-button"]')).isEnabled(), { message: 'Install enabled' });
    await driver.findElement(By.css('[data-project="cozyval1"] [data-testid="install-button"]')).click();
    await waitFor(
      async () =>
        (await exists(driver, '[data-testid="failure-text"]')) && /^Could not install Cozy Valley/.test(await text(driver, '[data-testid="failure-text"]')),
      {
        timeout: 30_000,
        message: 'the install failure in the dialog',
      },
    );
    assert.match(await text(driver, '[data-testid="failure-text"]'), /\(server error 503\)\.$/);
    assert.match(await failureDetails(driver, '[data-testid="content-error"]'), /HTTP status server error \(503/);
    assert.ok(await exists(driver, '[data-testid="failure-retry"]'));
    await screenshot(driver, 'content-install-failed');
    store.failFiles('cozyval1', null);

    // Closed, the dialog leaves the page; the bell's notification reads alike.
    await driver.findElement(By.css('[aria-label="Close content manager"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="content-manager"]')), { message: 'the dialog to close' });
    await driver.findElement(By.css('[aria-label="Open install activity center"]')).click();
    await waitFor(() => exists(driver, '.note-row.bad'), { timeout: 15_000, message: 'the failure notification' });
    const note = await innerText(driver, await driver.findElement(By.css('.note-row.bad')));
    // The stand-in's file address does not name the store, so no store is named.
    assert.match(note, /Could not download the content \(server error 503\)\./);
    assert.doesNotMatch(note, /HTTP status server error/);
    assert.match(await failureDetails(driver, '.note-row.bad'), /HTTP status server error \(503/);
    const titleLines = await driver.executeScript(
      'const t = document.querySelector(".note-row.bad .note-title strong"); return Math.round(t.clientHeight / parseFloat(getComputedStyle(t).lineHeight));',
    );
    assert.ok(titleLines <= 2, `the notification title takes ${titleLines} lines`);
    await screenshot(driver, 'activity-failed-install');
    await driver.findElement(By.css('[aria-label="Open install activity center"]')).click();
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('screenshots: search, installed and modpacks at both sizes', async () => {
    const { driver } = launcher;
    await openContentManager(driver);
    for (const [w, h] of [
      [1600, 1000],
      [1100, 720],
    ]) {
      await sizeWindow(driver, w, h);
      await choose(driver, '[data-testid="view-discover"]');
      await choose(driver, '[data-testid="type-mod"]');
      await waitFor(async () => (await count(driver, '[data-testid="result-card"]')) >= 1, { timeout: 30_000, message: 'results' });
      await driver.sleep(500);
      await screenshot(driver, `content-search-${w}x${h}`);
      await choose(driver, '[data-testid="view-installed"]');
      await waitFor(async () => (await count(driver, '[data-testid="installed-card"]')) === 2, { message: 'installed' });
      await driver.sleep(500);
      await screenshot(driver, `content-installed-${w}x${h}`);
      await choose(driver, '[data-testid="type-modpack"]');
      await driver.sleep(900);
      await screenshot(driver, `content-modpacks-installed-${w}x${h}`);
      await choose(driver, '[data-testid="view-discover"]');
      await driver.sleep(900);
      await screenshot(driver, `content-modpacks-${w}x${h}`);
      const l = await layout(driver);
      assert.equal(l.dialogOverflow, 0, `sideways at ${w}x${h}`);
    }
  });
});
