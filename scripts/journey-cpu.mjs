#!/usr/bin/env node
// Runs a command (the journeys, say: `node scripts/journey-cpu.mjs -- make test-e2e JOBS=2`) and
// prints the processor time its whole process tree used, by kind of process (node, the back end,
// each of Chromium's process types) and by journey file. `/usr/bin/time` around the same run
// misses most of Chromium's share: the renderers are forked by its zygote and their time never
// reaches the command's own account, so it showed about half of what the cores did.
//
// The tree is read from /proc every 50 ms; each process counts with the time it had used when last
// seen, so a process that lives less than that, or its last few milliseconds, goes uncounted.
// `--json <file>` also writes the figures.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';

const args = process.argv.slice(2);
let jsonOut = null;
while (args.length && args[0] !== '--') {
  const flag = args.shift();
  if (flag === '--json' && args.length) jsonOut = args.shift();
  else fail(`unknown option ${flag}`);
}
args.shift();
if (!args.length) fail('usage: journey-cpu.mjs [--json <file>] -- <command> [arguments...]');

function fail(message) {
  console.error(`journey-cpu: ${message}`);
  process.exit(2);
}

// The unit of /proc/<pid>/stat times (USER_HZ), 100 on Linux.
const ticksPerSecond = 100;

// pid -> { parent, ticks } for every process now alive.
function processes() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // The fields after the command name, whose parentheses may enclose anything.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.set(Number(name), { parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // Gone between the listing and the read.
    }
  }
  return table;
}

// A process's words: Chromium's helpers rewrite their title into one space-separated string.
function words(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/).filter(Boolean);
  } catch {
    return [];
  }
}

// Chromium's helpers are known by their --type, whichever name they were started under
// (/proc/self/exe for some).
function kindOf(argv) {
  const program = argv[0].split('/').pop();
  if (!program.startsWith('chromium') && !argv.some((word) => word.startsWith('--type='))) return program;
  const type = argv.find((word) => word.startsWith('--type='))?.slice(7) ?? 'browser';
  if (type !== 'utility') return `chromium ${type}`;
  return `chromium utility ${argv.find((word) => word.startsWith('--utility-sub-type='))?.split('=')[1] ?? ''}`;
}

const seen = new Map(); // pid -> { kind, file, ticks }

function look(root) {
  const table = processes();
  const children = new Map();
  for (const [pid, { parent }] of table) {
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(pid);
  }
  const walk = (pids, file) => {
    for (const child of pids) {
      // The words are read at every look: a process that execs another program (env, a shell) or
      // a helper forked from Chromium's zygote shows its own words only a moment after it starts.
      // An ended one shows none and keeps what it was.
      const argv = words(child);
      const entry = seen.get(child) ?? { kind: '?', file, ticks: 0 };
      seen.set(child, entry);
      if (argv.length) {
        entry.kind = kindOf(argv);
        // The test runner names every file; a file's own process names only its file.
        const files = argv.filter((word) => word.endsWith('.test.mjs'));
        if (files.length === 1) entry.file = files[0].split('/').pop();
      }
      entry.ticks = table.get(child).ticks;
      walk(children.get(child) ?? [], entry.file);
    }
  };
  if (table.has(root)) walk([root], null);
}

const started = Date.now();
const child = spawn(args[0], args.slice(1), { stdio: 'inherit' });
const timer = setInterval(() => look(child.pid), 50);
child.on('exit', (code, signal) => {
  clearInterval(timer);
  const wall = (Date.now() - started) / 1000;
  const byKind = new Map();
  const byFile = new Map();
  let total = 0;
  for (const { kind, file, ticks } of seen.values()) {
    const seconds = ticks / ticksPerSecond;
    total += seconds;
    byKind.set(kind, (byKind.get(kind) ?? 0) + seconds);
    if (file) byFile.set(file, (byFile.get(file) ?? 0) + seconds);
  }
  const sorted = (map) => [...map].sort((a, b) => b[1] - a[1]);
  const line = (seconds, name) => `${seconds.toFixed(1).padStart(8)} s ${((100 * seconds) / (total || 1)).toFixed(1).padStart(5)}%  ${name}`;
  console.log(`journey-cpu: ${total.toFixed(1)} s of processor time in ${wall.toFixed(1)} s`);
  for (const [kind, seconds] of sorted(byKind)) if (seconds >= 0.05) console.log(line(seconds, kind));
  if (byFile.size) console.log('journey-cpu: by journey file');
  for (const [file, seconds] of sorted(byFile)) console.log(line(seconds, file));
  if (jsonOut) {
    writeFileSync(jsonOut, JSON.stringify({ wall, total, kinds: Object.fromEntries(sorted(byKind)), files: Object.fromEntries(sorted(byFile)) }, null, 1) + '\n');
  }
  process.exit(code ?? (signal ? 1 : 0));
});
