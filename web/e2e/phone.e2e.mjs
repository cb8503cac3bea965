// End-to-end: the phone controller without the internet link, the phone page
// held sideways and upright, and the desktop notification of the Discord notice.
//
// The same-network address is that of a network interface. So that the test
// knows it and sends nothing beyond this machine, the file runs itself again
// inside a network namespace of its own (root and iproute2, as on the test
// machines), with the loopback and one private address on a tap device.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  By,
  exists,
  freePort,
  launcherBinary,
  makeHome,
  openPort,
  screenshot,
  settled,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';
import WebSocket from 'ws';

const here = fileURLToPath(import.meta.url);
const LAN_IP = '192.168.77.5';
const INSIDE = process.env.VELMORA_E2E_NETNS === '1';
// Phones held sideways (the smallest first) and one held upright.
const PHONES = [
  [740, 360],
  [844, 390],
  [915, 412],
  [412, 915],
];

if (!INSIDE) {
  describe('phone controller and notifications (own network namespace)', { timeout: 600_000 }, () => {
    it('passes inside a network namespace with one private address', async () => {
      const setup = [
        'set -e',
        'ip link set lo up',
        'ip tuntap add dev lan0 mode tap',
        `ip addr add ${LAN_IP}/24 dev lan0`,
        'ip link set lan0 up',
        `exec "${process.execPath}" --test --test-concurrency=1 "${here}"`,
      ].join('\n');
      // A run of its own, not a subtest of this one.
      const { NODE_TEST_CONTEXT: _ignored, ...env } = process.env;
      const child = spawn('unshare', ['--net', 'sh', '-c', setup], {
        env: { ...env, VELMORA_E2E_NETNS: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (chunk) => {
        output += chunk;
      });
      child.stderr.on('data', (chunk) => {
        output += chunk;
      });
      const code = await new Promise((resolve) => child.on('close', resolve));
      process.stdout.write(output.replace(/^/gm, '  '));
      assert.equal(code, 0, 'the tests inside the namespace failed');
      assert.match(output, /^# pass [1-9]/m, 'the tests inside the namespace ran');
      assert.match(output, /^# fail 0$/m);
    });
  });
} else {
  // The panel's text and QR code, and the phone page that address answers.
  describe('phone controller without the internet link', { timeout: 240_000 }, () => {
    let launcher;
    let home;
    let online;
    let port;

    before(async () => {
      home = makeHome();
      online = await openPort();
      port = await freePort();
      const env = {
        VELMORA_PROBE_TARGETS: `127.0.0.1:${online.port}`,
        VELMORA_CONTROLLER_PORT: String(port),
        VELMORA_TUNNEL_SHA256: '',
        // The phone page is shown in the launcher's own web view below.
        WEBKIT_FORCE_COMPOSITING_MODE: '1',
      };
      launcher = await startLauncher({ home, env });
      await waitForFrame(launcher.driver);
    });

    after(async () => {
      await launcher?.stop();
      online?.close();
      home?.cleanup();
    });

    it('offers the same-network address as a QR code and in text', async () => {
      const { driver } = launcher;
      await driver.findElement(By.css('.controller-center > button')).click();
      await waitFor(() => exists(driver, '[data-testid="controller-local"] [aria-label="Controller QR code"] img'), {
        timeout: 15_000,
        message: 'the same-network QR code',
      });
      const session = await driver.executeScript("return localStorage.getItem('velmora-controller-session')");
      const link = await driver.findElement(By.css('[aria-label="Controller QR code"]')).getAttribute('data-link');
      assert.equal(link, `http://${LAN_IP}:${port}/?session=${session}`);
      const panel = await text(driver, '.controller-panel');
      assert.match(panel, /The internet link is not set up in this launcher build\./);
      assert.match(panel, /Scan with a phone on the same Wi-Fi network as this computer/);
      assert.ok(panel.includes(link), `the address in text: ${panel}`);
      assert.doesNotMatch(panel, /No network address found|Preparing secure controller link|Secure/);
      await settled(driver, '.controller-panel');
      await screenshot(driver, 'controller-local-qr');
      await sizeWindow(driver, 1100, 720);
      await driver.sleep(600);
      await screenshot(driver, 'controller-local-qr-1100x720');

      // That address answers the phone page, and its WebSocket takes the phone.
      const page = await fetch(link);
      assert.equal(page.status, 200);
      assert.match(await page.text(), /Velmora controller/);
      const phone = new WebSocket(`ws://${LAN_IP}:${port}/?session=${session}`);
      const first = await new Promise((resolve, reject) => {
        phone.once('message', (data) => resolve(String(data)));
        phone.once('error', reject);
      });
      assert.deepEqual(JSON.parse(first), { type: 'connected', session });
      await waitFor(async () => /Phone connected/.test(await text(driver, '.controller-panel')), { message: 'Phone connected' });
      phone.close();
      await waitFor(() => exists(driver, '[data-testid="controller-local"]'), { message: 'the same-network QR code again' });
    });

    // The phone page in a frame of a phone's viewport, drawn smaller where
    // the frame would not fit the screenshot. The same frame is resized to
    // turn the phone, as a phone's browser resizes the page it shows.
    const showPhone = (driver, [width, height]) =>
      driver.executeScript(
        `const frame = document.getElementById('phone');
         const scale = Math.min(1, 1080 / arguments[0], 880 / arguments[1]);
         frame.style.cssText = 'width:' + arguments[0] + 'px;height:' + arguments[1] + 'px;border:0;outline:2px solid #888;' +
           'transform:scale(' + scale + ');transform-origin:0 0;position:absolute;left:8px;top:8px';`,
        width,
        height,
      );
    const framedSize = (driver) => driver.executeScript("const w = document.getElementById('phone').contentWindow; return [w.innerWidth, w.innerHeight];");

    // Every control of the framed page: its box, whether it lies inside the
    // viewport, its size as a touch target, and which controls overlap.
    // A checkbox is reached through its label, so the label is its target.
    const layout = (driver) =>
      driver.executeScript(`
        const win = document.getElementById('phone').contentWindow;
        const doc = win.document;
        const name = (el) => (el.dataset.button || el.id || el.textContent || el.className).trim();
        const controls = [...doc.querySelectorAll('button, .stick, input, label')];
        const targets = controls.filter((el) => el.type !== 'checkbox');
        const off = [];
        const small = [];
        const overlapping = [];
        for (const el of controls) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || r.left < 0 || r.top < 0 || r.right > win.innerWidth + 0.5 || r.bottom > win.innerHeight + 0.5) {
            off.push(name(el) + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
          }
        }
        for (const [i, el] of targets.entries()) {
          const a = el.getBoundingClientRect();
          if (a.width < 40 || a.height < 40) small.push(name(el) + ' ' + Math.round(a.width) + 'x' + Math.round(a.height));
          for (const other of targets.slice(i + 1)) {
            const b = other.getBoundingClientRect();
            if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) overlapping.push(name(el) + ' / ' + name(other));
          }
        }
        return {
          size: [win.innerWidth, win.innerHeight],
          scrollHeight: doc.scrollingElement.scrollHeight,
          scrollWidth: doc.scrollingElement.scrollWidth,
          names: controls.map(name),
          off,
          small,
          overlapping,
        };`);

    const CONTROLS = [
      'left-stick',
      'right-stick',
      'LT',
      'LB',
      'RB',
      'RT',
      'A',
      'B',
      'X',
      'Y',
      'SELECT',
      'HOME',
      'START',
      'SPRINT',
      'CHAT',
      'CMD',
      'gyro',
      'text',
      'Send',
      ...Array.from({ length: 9 }, (_, i) => `HOTBAR_${i + 1}`),
    ];

    const assertFits = (seen, [width, height]) => {
      const where = `at ${width}x${height}`;
      assert.deepEqual(seen.size, [width, height]);
      for (const control of CONTROLS) assert.ok(seen.names.includes(control), `${control} is on the page ${where}`);
      assert.deepEqual(seen.off, [], `controls off screen ${where}`);
      assert.ok(seen.scrollHeight <= height, `the page scrolls ${where}: ${seen.scrollHeight} px tall`);
      assert.ok(seen.scrollWidth <= width, `the page scrolls sideways ${where}: ${seen.scrollWidth} px wide`);
      assert.deepEqual(seen.small, [], `touch targets under 40 px ${where}`);
      assert.deepEqual(seen.overlapping, [], `controls over each other ${where}`);
    };

    it('keeps every control of the phone page on screen, sideways and upright', async () => {
      const { driver } = launcher;
      const session = await driver.executeScript("return localStorage.getItem('velmora-controller-session')");
      await driver.get(`http://127.0.0.1:${port}/?session=${session}`);
      await waitFor(async () => (await text(driver, '#status')) === 'Connected', { timeout: 15_000, message: 'the phone page to connect' });
      await sizeWindow(driver, 1100, 900);
      await driver.executeScript(
        `document.body.innerHTML = '';
         document.documentElement.style.cssText = 'overflow:hidden;background:#222';
         document.body.style.background = '#222';
         const frame = document.createElement('iframe');
         frame.id = 'phone';
         frame.src = arguments[0];
         document.body.appendChild(frame);`,
        `/?session=${session}`,
      );
      for (const size of PHONES) {
        await showPhone(driver, size);
        if (size === PHONES[0]) {
          await waitFor(
            () =>
              driver.executeScript(
                "const d = document.getElementById('phone').contentDocument; return !!d && d.getElementById('status')?.textContent === 'Connected';",
              ),
            { timeout: 15_000, message: 'the framed phone page to connect' },
          );
        }
        await waitFor(async () => String(await framedSize(driver)) === String(size), { message: `the frame at ${size.join('x')}` });
        await driver.sleep(300);
        const seen = await layout(driver);
        await screenshot(driver, `controller-phone-${size.join('x')}`);
        assertFits(seen, size);
      }
    });

    it('lays the page out again when the phone turns, on the same connection', async () => {
      const { driver } = launcher;
      // The frame from the test above, still connected; a mark on its
      // window and a log of every status change show a reload or a lost
      // connection.
      await showPhone(driver, [412, 915]);
      await waitFor(async () => String(await framedSize(driver)) === '412,915', { message: 'the frame upright' });
      const status = () => driver.executeScript("return document.getElementById('phone').contentDocument.getElementById('status').textContent");
      assert.equal(await status(), 'Connected');
      await driver.executeScript(`
        const win = document.getElementById('phone').contentWindow;
        win.__turned = 'same page';
        win.__statusLog = [];
        new win.MutationObserver(() => win.__statusLog.push(win.document.getElementById('status').textContent)).observe(
          win.document.getElementById('status'), { childList: true, characterData: true, subtree: true });`);
      for (const size of [
        [915, 412],
        [412, 915],
        [740, 360],
      ]) {
        await showPhone(driver, size);
        await waitFor(async () => String(await framedSize(driver)) === String(size), { message: `the frame at ${size.join('x')}` });
        await driver.sleep(300);
        assertFits(await layout(driver), size);
      }
      await screenshot(driver, 'controller-phone-turned');
      const after = await driver.executeScript(
        "const win = document.getElementById('phone').contentWindow; return { mark: win.__turned ?? null, log: win.__statusLog ?? null };",
      );
      assert.deepEqual(after, { mark: 'same page', log: [] }, 'the page was neither reloaded nor disconnected');
      assert.equal(await status(), 'Connected');
    });
  });

  // The Discord notice reaches the desktop's notification service.
  describe('desktop notifications', { timeout: 240_000 }, () => {
    let launcher;
    let home;
    let bus;
    let service;
    const shown = [];

    before(async () => {
      home = makeHome();
      mkdirSync(join(home.root, 'run'), { recursive: true, mode: 0o700 });
      bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
      const address = await new Promise((resolve, reject) => {
        createInterface({ input: bus.stdout }).once('line', resolve);
        bus.once('error', reject);
      });
      const server = join(dirname(launcherBinary()), 'fake_notification_server');
      service = spawn(server, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = createInterface({ input: service.stdout });
      await new Promise((resolve, reject) => {
        lines.on('line', (line) => {
          if (line === 'ready') resolve();
          else shown.push(JSON.parse(line));
        });
        service.once('error', reject);
        service.once('exit', (code) => reject(new Error(`the notification service ended with ${code}`)));
      });
      launcher = await startLauncher({
        home,
        env: {
          DBUS_SESSION_BUS_ADDRESS: address,
          // Discord rich presence configured, no Discord running.
          VELMORA_DISCORD_CLIENT_ID: '1234567890',
          XDG_RUNTIME_DIR: join(home.root, 'run'),
          TMPDIR: join(home.root, 'run'),
          VELMORA_PROBE_TARGETS: '127.0.0.1:1',
        },
      });
      await waitForFrame(launcher.driver);
    });

    after(async () => {
      await launcher?.stop();
      service?.kill('SIGTERM');
      bus?.kill('SIGTERM');
      home?.cleanup();
    });

    it('shows the Discord notice through the notification service and a click opens Settings', async () => {
      const { driver } = launcher;
      const notice = await waitFor(() => shown.find((n) => n.summary === 'Discord Rich Presence is not connected'), {
        timeout: 30_000,
        message: 'the notification at the desktop service',
      });
      assert.equal(notice.body, 'Open Discord, or change Rich Presence privacy from Settings.');
      assert.equal(notice.app_name, 'Velmora Client');
      assert.ok(notice.actions.includes('default'), `a click reaches the page: ${JSON.stringify(notice.actions)}`);
      assert.equal(await driver.executeScript('return Notification.permission'), 'granted');
      assert.equal(await driver.executeScript("return localStorage.getItem('velmora.discordRpcUnavailableNotified')"), 'true');

      service.stdin.write(`click ${notice.id}\n`);
      await waitFor(async () => (await driver.getCurrentUrl()).endsWith('/setting'), { timeout: 15_000, message: 'the Settings page' });
      assert.equal(shown.filter((n) => n.summary === notice.summary).length, 1, 'shown once');
    });
  });
}

// Runs when the namespace cannot be made (not root, no unshare): say so
// rather than pass in silence.
if (!INSIDE && spawnSync('unshare', ['--net', 'true']).status !== 0) {
  throw new Error('these tests need a network namespace of their own (root and unshare)');
}
