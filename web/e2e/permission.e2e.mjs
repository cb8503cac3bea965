// End-to-end: the launcher's own pages get the desktop notification
// permission in every fresh window, whenever the page asks (with or without
// a click before); a page of any other origin never does.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { describe, it } from 'node:test';
import { By, makeHome, startLauncher, waitFor } from './harness.mjs';

const RUNS = 10;

// The page's own view of the permission, then its request's answer (asked
// from a script: no click comes before it).
const ask = (driver) =>
  driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const before = Notification.permission;
    Notification.requestPermission().then((answer) => done({ before, answer, after: Notification.permission, origin: location.origin }), (e) => done({ error: String(e) }));
  `);

// The same request made by a click on the page (WebKit then asks the window).
const askByClick = async (driver) => {
  await driver.executeScript(`
    const b = document.createElement('button');
    b.id = 'ask-permission';
    b.textContent = 'Ask';
    b.style = 'position: fixed; left: 20px; top: 80px; z-index: 100000; width: 120px; height: 40px';
    b.onclick = () => Notification.requestPermission().then((answer) => { window.__answer = answer; });
    document.body.appendChild(b);`);
  await driver.findElement(By.css('#ask-permission')).click();
  return waitFor(() => driver.executeScript('return window.__answer'), { message: 'the answer to the click' });
};

describe('desktop notification permission', { timeout: 600_000 }, () => {
  it(`is granted to the launcher's page in ${RUNS} fresh windows, and to no other origin`, async () => {
    const answers = [];
    const other = createServer((_req, res) => res.end('<!doctype html><title>other</title><p>another origin</p>'));
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    try {
      for (let i = 0; i < RUNS; i += 1) {
        const home = makeHome();
        const { driver, stop } = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' } });
        try {
          await waitFor(async () => (await driver.executeScript('return document.readyState')) !== 'loading', { timeout: 30_000, message: 'the page' });
          answers.push(await ask(driver));
          if (i === RUNS - 1) {
            assert.equal(await askByClick(driver), 'granted', 'asked by a click');
            // Away from the launcher's pages the same window grants nothing.
            await driver.get(`http://127.0.0.1:${other.address().port}/`);
            assert.equal(await driver.executeScript('return Notification.permission'), 'default');
            assert.equal(await askByClick(driver), 'denied', 'another origin, asked by a click');
            assert.equal((await ask(driver)).answer, 'denied', 'another origin, asked from a script');
          }
        } finally {
          await stop();
          home.cleanup();
        }
      }
    } finally {
      other.close();
    }
    for (const [i, a] of answers.entries()) {
      assert.deepEqual(a, { before: 'granted', answer: 'granted', after: 'granted', origin: 'velmora://app' }, `window ${i + 1}`);
    }
  });
});
