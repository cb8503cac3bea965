// The window's CPU time and memory, and its page changes, under Xvfb. Run by
// bench/run.
//
// Memory is the proportional set size (PSS) of the program and its WebKit
// processes, against a bare WebKitGTK window with a static page
// (bench/window) that runs beside the launcher for the whole benchmark and
// is sampled at the same moments: the toolkit's shared pages are split
// between the two alike, whatever else the machine runs. Scenes: signed
// out; signed in with the sidebar skin preview; the launch console following
// a real game (the stand-in game launched through the launcher from Play,
// writing a log line a second) over CONSOLE_SECONDS in slices. The time of a
// page change from the sidebar is measured against the curtain's and the
// pages' own animation time.
import { startFakeIdentity } from './fakeIdentity.mjs';
import {
  answerAuthorize,
  By,
  callBackend,
  exists,
  fakeOpener,
  makeHome,
  startBareWindow,
  startLaunchWorld,
  startLauncher,
  waitFor,
  waitForFrame,
} from './harness.mjs';
import { cpuPercent, cpuSample, descendants, goalLine, median, pss, spread, windowTree } from './processes.mjs';

const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 60);
const SETTLE_SECONDS = Number(process.env.SETTLE_SECONDS ?? 15);
const CONSOLE_SECONDS = Number(process.env.CONSOLE_SECONDS ?? 300);
const SLICE_SECONDS = Number(process.env.SLICE_SECONDS ?? 30);
const CLICKS = Number(process.env.CLICKS ?? 10);
// PAGE_CHANGES_ONLY=1: sign in and measure the page changes alone (no idle or
// console scenes, no bare window), to iterate on them quickly.
const PAGE_CHANGES_ONLY = process.env.PAGE_CHANGES_ONLY === '1';

const sleep = (seconds) => new Promise((r) => setTimeout(r, seconds * 1000));
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// CPU share over `seconds`, and the PSS at its end with the bare window's.
async function measureIdle(label, driverPid, bare, seconds = IDLE_SECONDS) {
  const pids = windowTree(driverPid);
  const before = cpuSample(pids);
  const started = process.hrtime.bigint();
  await sleep(seconds);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const cpu = cpuPercent(before, cpuSample(pids), elapsed);
  const memory = pss(pids);
  const reference = pss(windowTree(bare.driverPid));
  console.log(
    `${label}: ${cpu.percent.toFixed(2)}% of one core over ${elapsed.toFixed(0)} s (${cpu.parts.join('; ')}); PSS ${mib(memory.kib)} (${memory.parts.join('; ')}) against the bare window's ${mib(reference.kib)} (${reference.parts.join('; ')})`,
  );
  return { cpu: cpu.percent, pss: memory.kib, bare: reference.kib };
}

// Time from a click on a sidebar entry to the new page settled (the curtain
// back to idle, the page's enter animation finished), on the page clock,
// with the time spent in each curtain phase.
async function pageChanges(driver) {
  const times = [];
  const phases = { closing: [], waiting: [], opening: [] };
  for (let i = 0; i < CLICKS; i += 1) {
    const target = i % 2 === 0 ? 'versions' : 'home';
    const result = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const target = arguments[0];
       const curtain = document.querySelector('.curtain');
       const marks = [];
       const observer = new MutationObserver(() => marks.push([curtain.getAttribute('data-curtain-phase'), performance.now()]));
       observer.observe(curtain, { attributes: true, attributeFilter: ['data-curtain-phase'] });
       const start = performance.now();
       document.querySelector('.nav-entry[data-nav="' + target + '"]').click();
       const check = () => {
         const page = document.querySelector('[data-page="' + target + '"]');
         const holder = page && page.closest('.page-holder');
         const settled = holder && curtain.getAttribute('data-curtain-phase') === 'idle'
           && getComputedStyle(holder).opacity === '1' && ['none', 'matrix(1, 0, 0, 1, 0, 0)'].includes(getComputedStyle(holder).transform);
         if (settled || performance.now() - start > 10000) {
           observer.disconnect();
           done({ ms: settled ? performance.now() - start : -1, start, marks, plan: Number(curtain.getAttribute('data-transition-ms')) });
         } else requestAnimationFrame(check);
       };
       requestAnimationFrame(check);`,
      target,
    );
    if (result.ms < 0) throw new Error(`the ${target} page did not settle`);
    times.push(result.ms);
    let at = result.start;
    let phase = 'click';
    for (const [next, when] of result.marks) {
      if (phases[phase]) phases[phase].push(when - at);
      phase = next;
      at = when;
    }
    pageChanges.plan = result.plan;
    await sleep(0.3);
  }
  const plan = pageChanges.plan;
  console.log(`page change, click to settled: ${spread(times)} ms; the animations' own time ${plan} ms`);
  console.log(
    `  in phases (median): closing ${median(phases.closing).toFixed(0)} ms, waiting ${median(phases.waiting).toFixed(0)} ms, opening ${median(phases.opening).toFixed(0)} ms`,
  );
  const ms = median(times);
  console.log(goalLine('page-change-vs-animation', `${ms.toFixed(0)} ms`, `${plan} ms`, ms / plan, 1.1));
}

async function signIn(driver, opener) {
  await driver.findElement(By.css('[data-testid="account-signin"]')).click();
  await answerAuthorize(opener, { code: 'bench-code' });
  await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the account' });
}

// Play, as the player presses it: the stand-in game starts and writes its
// lines; the console opens and follows them.
async function launchGame(driver) {
  await driver.findElement(By.css('[data-testid="play-button"]')).click();
  await waitFor(() => exists(driver, '[data-testid="launch-console"]'), { timeout: 60_000, message: 'the console' });
  await waitFor(async () => /tick \d+/.test(await driver.findElement(By.css('[data-testid="launch-console"]')).getText()), {
    timeout: 120_000,
    message: 'the game output',
  });
}

async function fullScenes(driver, driverPid) {
  figures['signed-out'] = await measureIdle('idle on Home, signed out', driverPid, bare);
  await signIn(driver, opener);
  const preview = (await exists(driver, '[data-testid="skin-flat"]')) ? 'flat skin (no WebGL2 here)' : '3D skin preview';
  await sleep(SETTLE_SECONDS);
  figures['signed-in'] = await measureIdle(`idle on Home, signed in, ${preview}`, driverPid, bare);
  await pageChanges(driver);
  await launchGame(driver);
  await sleep(SETTLE_SECONDS);
  const slices = [];
  let last;
  for (let t = 0; t < CONSOLE_SECONDS; t += SLICE_SECONDS) {
    last = await measureIdle(`console following the game, ${t}-${t + SLICE_SECONDS} s`, driverPid, bare, SLICE_SECONDS);
    slices.push(last.cpu);
  }
  figures.console = last;
  const mean = slices.reduce((a, b) => a + b, 0) / slices.length;
  const highest = Math.max(...slices);
  console.log(
    `console following the game: mean ${mean.toFixed(2)}% of one core, highest ${SLICE_SECONDS} s slice ${highest.toFixed(2)}%, first ${slices[0].toFixed(2)}%, last ${slices.at(-1).toFixed(2)}%`,
  );
  console.log(goalLine('console-cpu-percent', `${highest.toFixed(2)}% (highest ${SLICE_SECONDS} s slice of ${CONSOLE_SECONDS} s)`, 'one core', highest, 2));
  // What following a game adds to the window the player had before Play.
  const signedIn = figures['signed-in'].pss;
  console.log(goalLine('console-pss-vs-signed-in', mib(last.pss), `${mib(signedIn)} signed in before Play`, last.pss / signedIn, 1.15));
  await callBackend(driver, 'stop_active_launch');
}

const bareHome = PAGE_CHANGES_ONLY ? null : makeHome();
const bare = bareHome && (await startBareWindow(bareHome));
if (bare) await waitFor(() => exists(bare.driver, '[data-page="bare"]'), { message: 'the bare page' });

const identity = await startFakeIdentity();
const home = makeHome();
const world = await startLaunchWorld(home, { tickMs: 1000 });
const opener = fakeOpener(home);
const launcher = await startLauncher({ home, env: { ...world.env, ...identity.env, PATH: opener.path } });
const figures = {};
try {
  const { driver, driverPid } = launcher;
  await waitForFrame(driver);
  await sleep(SETTLE_SECONDS);
  if (PAGE_CHANGES_ONLY) {
    await signIn(driver, opener);
    await sleep(SETTLE_SECONDS);
    await pageChanges(driver);
  } else await fullScenes(driver, driverPid);
} finally {
  // The game must not outlive the benchmark.
  const left = descendants(launcher.driverPid);
  await launcher.stop();
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await world.stop();
  await identity.close();
  home.cleanup();
  if (bare) {
    await bare.stop();
    bareHome.cleanup();
  }
}
for (const [scene, figure] of Object.entries(figures)) {
  console.log(goalLine(`window-pss-vs-bare-${scene}`, mib(figure.pss), mib(figure.bare), figure.pss / figure.bare, 1.1));
}
