// Find in files as a user sees it: this repository opened as the window's project, the find panel
// opened with Ctrl+Shift+F, "return" typed and Enter pressed; timed in the page from the Enter to
// the first row drawn and to the list drawn whole (capped at the panel's rows) with the final
// count in the status line, each to the frame that shows it. ripgrep searching the same tree for
// the same word, printing every line to a file, is timed in turns with ours and printed beside
// (it is no target: the page caps what it draws). Medians of five rounds.

import { readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { runRg } from './rg.mjs';
import { freshHome, launchBrowser, openProject, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const ROUNDS = 5;
const WORD = 'return';
// The rows the panel draws at most.
const SHOWN_ROWS = 2000;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Types the word into the emptied pattern field and presses Enter; answers the milliseconds from
// the Enter to the frames that drew the first row and the whole list with its final count.
async function oneRound(page) {
  await page.fill('[data-field=pattern]', '');
  await page.waitForFunction(() => !document.querySelector('.fif .hit'));
  await page.evaluate((SHOWN) => {
    const state = { enter: 0, first: 0, drawn: 0 };
    window.__benchFind = state;
    const list = document.querySelector('.fif__list');
    const status = document.querySelector('[data-test=fif-status]');
    const onEnter = (e) => {
      if (e.key !== 'Enter') return;
      state.enter = performance.now();
      document.removeEventListener('keydown', onEnter, true);
    };
    document.addEventListener('keydown', onEnter, true);
    const look = () => {
      if (!state.enter) return requestAnimationFrame(look);
      const now = performance.now();
      if (!state.first && list.querySelector('.hit')) state.first = now;
      // Drawn whole: the final count, and as many rows as the panel shows of it.
      const final = /([\d,.]+) lines? in [\d,.]+ files?/.exec(status.textContent);
      const rows = list.querySelectorAll('.hit').length;
      if (final && rows > 0 && rows === Math.min(SHOWN, Number(final[1].replace(/[,.]/g, '')))) state.drawn = now;
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, SHOWN_ROWS);
  await page.keyboard.type(WORD);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__benchFind.drawn > 0, null, { timeout: 60000 }).catch(async (e) => {
    console.error(await page.evaluate(() => [document.querySelector('[data-test=fif-status]')?.textContent, JSON.stringify(window.__benchFind), document.querySelectorAll('.fif .hit').length]));
    throw e;
  });
  return page.evaluate(() => {
    const s = window.__benchFind;
    return {
      first: s.first - s.enter,
      drawn: s.drawn - s.enter,
      rows: document.querySelectorAll('.fif .hit').length,
      status: document.querySelector('[data-test=fif-status]').textContent,
    };
  });
}

const home = freshHome('bench-find-drawn');
let backend;
let context;
try {
  const tree = resolve('.');
  console.log(`tree: ${tree}`);
  const started = await startBackend(home);
  backend = started.child;
  context = await launchBrowser(home);
  const page = await context.newPage();
  await page.goto(started.address);
  await openProject(page, tree, 'ui/');
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif');
  const output = join(home, 'rg.out');
  const args = ['-n', '--no-heading', '--color', 'never', '--no-messages', '-F', '-i', '-e', WORD, tree];
  await oneRound(page); // warm-up, both
  await runRg(args, output);
  const first = [];
  const drawn = [];
  const rg = [];
  let last;
  for (let round = 0; round < ROUNDS; round++) {
    last = await oneRound(page);
    first.push(last.first);
    drawn.push(last.drawn);
    rg.push(await runRg(args, output));
  }
  const rgLines = readFileSync(output).toString().split('\n').length - 1;
  console.log(`  the page drew ${last.rows} rows, "${last.status.trim()}"; rg printed ${rgLines} lines in ${median(rg).toFixed(1)} ms (median)`);
  console.log(`bench: find_page_first_row_ms ${median(first).toFixed(0)} ms (target <= 100)`);
  console.log(`bench: find_page_drawn_capped_ms ${median(drawn).toFixed(0)} ms (target <= 300)`);
  rmSync(output, { force: true });
} finally {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
}
