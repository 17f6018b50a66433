// Find in files as the page receives it: the real back end in browser mode, the search started
// in the page through the find's own state (the request the form builds, without its cap on
// results, its size limit or its default exclusions, and with hidden files left out, so that it
// searches the files rg searches), every batch carried by the window's push stream into the page,
// kept and ordered there; a line longer than the page shows reaches it as the part around the match,
// where rg prints the whole line;
// the time runs from the start of the search to the page's handling of its last record. The peer
// is ripgrep printing the same lines with their paths and numbers to a file, timed in turns with
// ours so that the machine's other load touches both alike; the figures are ratios of medians.
//
// The tree searched is $UVO_BENCH_TREE (folders separated by ':'), else the front end's
// ui/node_modules and /usr/include, as the native find bench searches.

import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { runRg } from './rg.mjs';
import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from '../../ui/e2e/support.mjs';

const ROUNDS = 5;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function treeRoots() {
  if (process.env.UVO_BENCH_TREE) return process.env.UVO_BENCH_TREE.split(':').filter(Boolean);
  const roots = [resolve('ui/node_modules')];
  if (existsSync('/usr/include')) roots.push('/usr/include');
  return roots;
}

const SEARCHES = [
  { name: 'find_page_regex_vs_rg', pattern: '\\bconst\\s+\\w+\\s*=', regex: true, caseSensitive: true, wholeWord: false },
  { name: 'find_page_icase_vs_rg', pattern: 'function', regex: false, caseSensitive: false, wholeWord: false },
  { name: 'find_page_word_vs_rg', pattern: 'function', regex: false, caseSensitive: true, wholeWord: true },
];
const TARGET = 1.2;

// ripgrep prints every matching line with its path and number, as the find reports them.
function rgArgs(roots, s) {
  const args = ['-n', '--no-heading', '--color', 'never', '--no-messages', '--no-require-git', '--no-ignore-dot', '--no-ignore-global'];
  if (!s.regex) args.push('-F');
  if (!s.caseSensitive) args.push('-i');
  if (s.wholeWord) args.push('-w');
  return [...args, '-e', s.pattern, ...roots];
}

function countLines(file) {
  const bytes = readFileSync(file);
  let n = 0;
  for (let at = bytes.indexOf(10); at !== -1; at = bytes.indexOf(10, at + 1)) n++;
  return n;
}

// One search in the page: the milliseconds to its last record, the matches kept and the lines
// the back end counted.
function ourFind(page, roots, s) {
  return page.evaluate(
    ({ roots, s }) =>
      new Promise((done, fail) => {
        const find = window.__uvo.find;
        const request = {
          pattern: s.pattern,
          regex: s.regex,
          caseSensitive: s.caseSensitive,
          wholeWord: s.wholeWord,
          masks: [],
          roots,
          filters: { folderExcludes: [], fileExcludes: [], showHidden: false, useGitignore: true },
          maxResults: 1e9,
          maxFileSize: null,
        };
        const start = performance.now();
        const check = () => {
          const results = find.results;
          if (!results.finished) return void setTimeout(check, 1);
          if (results.error) return fail(new Error(results.error));
          done({ ms: performance.now() - start, matches: results.matches.length, lines: results.lines });
        };
        void find.searchFor(request).then(check, fail);
      }),
    { roots, s },
  );
}

const home = freshHome('bench-find');
let backend;
let context;
try {
  const roots = treeRoots();
  for (const root of roots) console.log(`tree: ${root}`);
  const started = await startBackend(home);
  backend = started.child;
  context = await launchBrowser(home);
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
  await page.goto(started.address);
  await windowRestored(page);
  const output = join(home, 'rg.out');
  for (const s of SEARCHES) {
    const args = rgArgs(roots, s);
    await ourFind(page, roots, s); // warm-up, both
    await runRg(args, output);
    const ours = [];
    const theirs = [];
    const received = [];
    for (let round = 0; round < ROUNDS; round++) {
      const found = await ourFind(page, roots, s);
      ours.push(found.ms);
      received.push(found);
      theirs.push(await runRg(args, output));
    }
    const rgLines = countLines(output);
    const a = median(ours);
    const b = median(theirs);
    console.log(`bench: ${s.name} ${(a / b).toFixed(2)} x (target <= ${TARGET})`);
    console.log(
      `  ${s.pattern}: the page received ${received.at(-1).matches} lines in ${(a / 1000).toFixed(3)} s, rg ${rgLines} lines in ${(b / 1000).toFixed(3)} s (medians)`,
    );
    // A page that received fewer results would look faster: every round must have all of rg's.
    const short = received.filter((r) => r.matches !== rgLines || r.lines !== rgLines);
    if (short.length) {
      console.error(`  ${s.name}: ${short.length} of ${ROUNDS} rounds received ${short.map((r) => `${r.matches} matches on ${r.lines} lines`).join(', ')}, rg ${rgLines}`);
      process.exitCode = 1;
    }
  }
  rmSync(output, { force: true });
} finally {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
}
