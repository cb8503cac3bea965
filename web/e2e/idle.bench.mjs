// CPU time and resident memory of the launcher's processes (the program and
// its WebKit processes) while the window is left alone on Home, and the time
// from a page-change click to the page settled. Run by bench/run.
//
// Scenes: signed out; signed in with the sidebar skin preview; the launch
// console open and following a running game (its status, session list and
// log answered by the bench itself, as the game's own output would change
// them: one new line per second).
import { readdirSync, readFileSync } from 'node:fs';
import { startFakeIdentity } from './fakeIdentity.mjs';
import { answerAuthorize, answerWith, By, exists, fakeOpener, makeHome, openPort, PROFILES, startLauncher, waitFor, waitForFrame } from './harness.mjs';

const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 60);
const SETTLE_SECONDS = Number(process.env.SETTLE_SECONDS ?? 15);
const CLICKS = Number(process.env.CLICKS ?? 10);
const TICKS = 100; // USER_HZ on Linux

function children(pid) {
  const found = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const list = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (list) found.push(...list.split(/\s+/).map(Number));
    }
  } catch {
    // gone
  }
  return found;
}

// The launcher under the driver, and everything it started.
function launcherTree(driverPid) {
  const all = [];
  const walk = (pid) => {
    for (const child of children(pid)) {
      all.push(child);
      walk(child);
    }
  };
  for (const launcher of children(driverPid)) {
    all.push(launcher);
    walk(launcher);
  }
  return all;
}

function sample(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cpu = Number(fields[11]) + Number(fields[12]); // utime + stime
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      out.set(pid, { name, cpu, rss });
    } catch {
      // gone
    }
  }
  return out;
}

async function measureIdle(label, launcher) {
  await new Promise((r) => setTimeout(r, SETTLE_SECONDS * 1000));
  const pids = launcherTree(launcher.driverPid);
  const before = sample(pids);
  const started = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, IDLE_SECONDS * 1000));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const after = sample(pids);
  let ticks = 0;
  const parts = [];
  for (const [pid, end] of after) {
    const begin = before.get(pid);
    if (!begin) continue;
    const used = end.cpu - begin.cpu;
    ticks += used;
    parts.push(`${end.name} ${((100 * used) / TICKS / seconds).toFixed(2)}% ${Math.round(end.rss / 1024)} MiB`);
  }
  const share = (100 * ticks) / TICKS / seconds;
  const memory = [...after.values()].reduce((sum, p) => sum + p.rss, 0);
  console.log(`${label}: ${share.toFixed(2)}% of one core over ${seconds.toFixed(0)} s, resident ${Math.round(memory / 1024)} MiB (${parts.join('; ')})`);
}

// Median time from a click on a sidebar entry to the new page settled: the
// curtain back to idle and the page's enter animation finished. Measured in
// the page's own clock.
async function pageChanges(driver) {
  const times = [];
  for (let i = 0; i < CLICKS; i += 1) {
    const target = i % 2 === 0 ? 'versions' : 'home';
    const ms = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const target = arguments[0];
       const start = performance.now();
       document.querySelector('.nav-entry[data-nav="' + target + '"]').click();
       const check = () => {
         const page = document.querySelector('[data-page="' + target + '"]');
         const curtain = document.querySelector('.curtain');
         const settled = page && curtain && curtain.getAttribute('data-curtain-phase') === 'idle'
           && getComputedStyle(page.parentElement).opacity === '1' && ['none', 'matrix(1, 0, 0, 1, 0, 0)'].includes(getComputedStyle(page.parentElement).transform);
         if (settled) done(performance.now() - start);
         else if (performance.now() - start > 10000) done(-1);
         else requestAnimationFrame(check);
       };
       requestAnimationFrame(check);`,
      target,
    );
    if (ms < 0) throw new Error(`the ${target} page did not settle`);
    times.push(ms);
    await new Promise((r) => setTimeout(r, 300));
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor((times.length - 1) / 2)];
  console.log(`page change, click to settled: median ${median.toFixed(0)} ms over ${CLICKS} (min ${times[0].toFixed(0)}, max ${times.at(-1).toFixed(0)})`);
}

async function signIn(driver, identity, opener) {
  await driver.findElement(By.css('[data-testid="account-signin"]')).click();
  await answerAuthorize(opener, { code: 'bench-code' });
  await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the account' });
}

// The console following a running game: the answers a launch in progress gives.
async function followRunningGame(driver) {
  const started = Date.now();
  const session = {
    id: 'bench-session',
    profile_id: 'fabric-1.20.1',
    display_name: 'Fabric 1.20.1',
    game_version: '1.20.1',
    loader_id: 'fabric',
    started_at_ms: started,
    finished_at_ms: null,
    status: 'running',
    exit_code: null,
    log_path: '/tmp/bench.log',
    size_bytes: 0,
  };
  const status = {
    active: true,
    profile_id: 'fabric-1.20.1',
    display_name: 'Fabric 1.20.1',
    log_id: 'bench-session',
    phase: 'running',
    progress: 1,
    step: 'Minecraft window detected',
    downloaded_bytes: 0,
    total_bytes: null,
    pid: 4242,
    error: null,
  };
  await answerWith(driver, 'get_launch_status', [{ ok: status }]);
  await answerWith(driver, 'list_launch_logs', [{ ok: [session] }]);
  // The log grows by a line a second: the page script below refreshes the
  // scripted answer, as the game writing to its log would.
  await driver.executeScript(
    `const session = arguments[0];
     let lines = [];
     const tick = () => {
       lines.push('[12:00:' + String(lines.length % 60).padStart(2, '0') + '] [Render thread/INFO]: tick ' + lines.length);
       const content = lines.join('\\n') + '\\n';
       window.__e2eScript.read_launch_log = [{ ok: { session: { ...session, size_bytes: content.length }, content, truncated: false } }];
     };
     tick();
     window.__benchLog = setInterval(tick, 1000);`,
    session,
  );
  // The user opens the console (the status poll is slow while idle).
  if (!(await exists(driver, '[data-testid="launch-console"]'))) await driver.findElement(By.css('[aria-label="Open launch console"]')).click();
  await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { message: 'the console' });
  await waitFor(async () => /tick/.test(await driver.findElement(By.css('[data-testid="launch-console"]')).getText()), {
    timeout: 15_000,
    message: 'the game output',
  });
}

const identity = await startFakeIdentity();
const probe = await openPort();
const home = makeHome({ installedVersions: PROFILES });
const opener = fakeOpener(home);
const launcher = await startLauncher({ home, env: { ...identity.env, PATH: opener.path, VELMORA_PROBE_TARGETS: `127.0.0.1:${probe.port}` } });
try {
  const { driver } = launcher;
  await waitForFrame(driver);
  if (!process.env.ONLY_CONSOLE) await measureIdle('idle on Home, signed out', launcher);
  await signIn(driver, identity, opener);
  const preview = (await exists(driver, '[data-testid="skin-flat"]')) ? 'flat skin (no WebGL2 here)' : '3D skin preview';
  if (!process.env.ONLY_CONSOLE) await measureIdle(`idle on Home, signed in, ${preview}`, launcher);
  await followRunningGame(driver);
  await measureIdle('idle on Home, console following a running game', launcher);
  if (process.env.SHOW_ANIMATIONS) {
    console.log(
      await driver.executeScript(
        "return [document.documentElement.getAttribute('data-app-idle'), ...document.getAnimations().filter((a) => a.playState === 'running').map((a) => (a.animationName || a.constructor.name) + ' on ' + (a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?'))]",
      ),
    );
  }
  await answerWith(driver, 'get_launch_status', []);
  await answerWith(driver, 'list_launch_logs', []);
  await pageChanges(driver);
} finally {
  await launcher.stop();
  await identity.close();
  probe.close();
  home.cleanup();
}
