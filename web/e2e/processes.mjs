// The window benchmarks' view of processes: the program a WebDriver session
// started and its WebKit processes (never the game it launches), their CPU
// time, proportional set size and start time, from /proc.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

export const TICKS = 100; // USER_HZ on Linux

export function children(pid) {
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

export function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  // fields[0] is the state (field 3 of stat)
  return { name, cpu: Number(fields[11]) + Number(fields[12]), startTicks: Number(fields[19]) };
}

// The program under the driver and the WebKit processes below it.
export function windowTree(driverPid) {
  const all = [];
  const walk = (pid) => {
    for (const child of children(pid)) {
      let name;
      try {
        name = stat(child).name;
      } catch {
        continue;
      }
      if (!name.startsWith('WebKit')) continue;
      all.push(child);
      walk(child);
    }
  };
  for (const program of children(driverPid)) {
    all.push(program);
    walk(program);
  }
  return all;
}

// Every process below `pid` (for ending what a benchmark's launcher left).
export function descendants(pid) {
  const all = [];
  for (const child of children(pid)) all.push(child, ...descendants(child));
  return all;
}

export function cpuSample(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      out.set(pid, stat(pid));
    } catch {
      // gone
    }
  }
  return out;
}

// CPU share (percent of one core) of the processes between two samples.
export function cpuPercent(before, after, seconds) {
  let ticks = 0;
  const parts = [];
  for (const [pid, end] of after) {
    const begin = before.get(pid);
    if (!begin) continue;
    ticks += end.cpu - begin.cpu;
    parts.push(`${end.name} ${((100 * (end.cpu - begin.cpu)) / TICKS / seconds).toFixed(2)}%`);
  }
  return { percent: (100 * ticks) / TICKS / seconds, parts };
}

// Proportional set size in KiB of each process and their sum.
export function pss(pids) {
  const parts = [];
  let total = 0;
  for (const pid of pids) {
    try {
      const kib = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      parts.push(`${stat(pid).name} ${(kib / 1024).toFixed(0)} MiB`);
      total += kib;
    } catch {
      // gone
    }
  }
  return { kib: total, parts };
}

// Where a process's PSS lies (KiB): anonymous against file-backed, and the
// largest mappings grouped by what backs them (a file's name, or [heap],
// [anon] ...), for telling apart what a scene adds.
export function pssBreakdown(pid, top = 8) {
  const groups = new Map();
  let anonymous = 0;
  let file = 0;
  let name = '[anon]';
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return null;
  }
  for (const line of text.split('\n')) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (header) {
      const path = header[1].trim();
      name = path === '' ? '[anon]' : path.startsWith('/memfd:') ? '[memfd]' : path.replace(/ \(deleted\)$/, '');
      continue;
    }
    const value = /^Pss:\s+(\d+)/.exec(line);
    if (!value) continue;
    const kib = Number(value[1]);
    groups.set(name, (groups.get(name) ?? 0) + kib);
    if (name.startsWith('/') && !name.startsWith('/dev/')) file += kib;
    else anonymous += kib;
  }
  const largest = [...groups].sort((a, b) => b[1] - a[1]).slice(0, top);
  return { anonymous, file, largest };
}

// When a process started, in UNIX milliseconds (10 ms steps): its start
// against that of a process started now, both on the kernel's own clock
// (in a container /proc/uptime and the boot time need not match it).
export function startEpochMs(pid) {
  const before = Date.now();
  const text = execFileSync('cat', ['/proc/self/stat'], { encoding: 'utf8' });
  const now = (before + Date.now()) / 2;
  const nowTicks = Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[19]);
  return now - ((nowTicks - stat(pid).startTicks) * 1000) / TICKS;
}

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};

export function spread(values, digits = 0) {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${median(sorted).toFixed(digits)} (min ${sorted[0].toFixed(digits)}, max ${sorted.at(-1).toFixed(digits)}, ${sorted.length} runs)`;
}

// The summary line bench/run collects.
export function goalLine(name, measured, reference, ratio, limit, digits = 2) {
  return `goal ${name}: ${measured} against ${reference} = ${ratio.toFixed(digits)} (goal <= ${limit}) ${ratio <= limit ? 'met' : 'missed'}`;
}
