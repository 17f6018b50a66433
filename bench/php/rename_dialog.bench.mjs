// The PHP rename dialog as a user meets it, in Debian's Chromium against the real back end in
// browser mode: a method called 20,000 times across the project, the caret on its declaration,
// Shift+F6, the new name typed, and the time from its Enter until the dialog shows its first rows.
// Measured inside the page on the page's own clock: from that key's timestamp to the animation
// frame after the first hit row
// stands in the list. It includes the back end's plan and the reply's way to the page.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const FILES = 20;
const CALLS_PER_FILE = 1000;
const RUNS = 3;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const counter = `<?php
namespace App;

class Counter
{
    public function tick(): int
    {
        return 1;
    }
}
`;

function callers(n) {
  const lines = ['<?php', 'namespace App;', '', '$counter = new Counter();'];
  for (let i = 0; i < CALLS_PER_FILE; i++) lines.push(`$total${n} = $counter->tick() + ${i};`);
  return lines.join('\n') + '\n';
}

// Notes the timestamp of every Enter in the dialog's name field (which asks for the plan) before
// the page's own key handling (which may stop the event) sees it: installed ahead of the page's
// scripts.
const noteKeys = () => {
  window.__asked = null;
  window.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target?.dataset?.test === 'rename-name') window.__asked = event.timeStamp;
  }, true);
};

// How long one plan request may take to show its rows before the run is reported as failed.
const SHOW_MS = 30_000;

// Watches for the frame that shows the first hit row after the next name is given and leaves the
// time it took in window.__renameShown. Awaited before the key is pressed: left running beside
// the press, it could clear the key's timestamp after the key had set it, and wait forever.
function armDialog(page) {
  return page.evaluate((limit) => {
    window.__asked = null;
    window.__renameShown = new Promise((resolve, reject) => {
      const observer = new MutationObserver(() => {
        if (window.__asked === null || !document.querySelector('[data-test=rename-hit]')) return;
        observer.disconnect();
        clearTimeout(timer);
        const pressed = window.__asked;
        requestAnimationFrame(() => resolve(performance.now() - pressed));
      });
      const timer = setTimeout(() => {
        observer.disconnect();
        const state = window.__asked === null ? 'the key never reached the page' : 'no hit row was drawn';
        reject(new Error(`the rename dialog showed no rows ${limit} ms after the name was given: ${state}`));
      }, limit);
      observer.observe(document.body, { childList: true, subtree: true });
    });
  }, SHOW_MS);
}

async function main() {
  const home = freshHome('bench-rename');
  let backend;
  let context;
  try {
    const project = join(home, 'project');
    mkdirSync(join(project, 'app'), { recursive: true });
    writeFileSync(join(project, 'composer.json'), '{"autoload": {"psr-4": {"App\\\\": "app/"}}}\n');
    writeFileSync(join(project, 'app', 'Counter.php'), counter);
    for (let n = 0; n < FILES; n++) writeFileSync(join(project, 'app', `use${n}.php`), callers(n));

    let address;
    ({ child: backend, address } = await startBackend(home));
    context = await launchBrowser(home);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.addInitScript(noteKeys);
    await page.goto(address);
    await page.click('[data-test=open-folder]');
    await pickFolder(page, project);
    const file = join(project, 'app', 'Counter.php');
    await page.waitForSelector(`.row[data-path="${join(project, 'app')}"]`);
    await page.click(`.row[data-path="${join(project, 'app')}"]`);
    await page.waitForSelector(`.row[data-path="${file}"]`);
    await page.dblclick(`.row[data-path="${file}"]`);
    await page.waitForSelector('.cm-content >> text=public function tick');
    // The caret on "tick" of the declaration (line 6, column 21).
    await page.keyboard.press('Control+g');
    await page.waitForSelector('.palette__input');
    await page.keyboard.type('6:22');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-test=caret] >> text=6:22');

    const runs = [];
    let rows = 0;
    for (let i = 0; i < RUNS; i++) {
      // Shift+F6 asks the new name first; its Enter asks for the plan.
      await page.keyboard.press('Shift+F6');
      await page.locator('[data-test=rename-name]').waitFor();
      await page.keyboard.press('Control+A');
      await page.keyboard.type('beat');
      await armDialog(page);
      await page.keyboard.press('Enter');
      runs.push(await page.evaluate(() => window.__renameShown));
      rows = await page.locator('[data-test=rename-hit]').count();
      await page.keyboard.press('Escape');
      await page.locator('[data-test=php-rename]').waitFor({ state: 'detached' });
    }
    if (errors.length) throw new Error(`the page failed: ${errors.join('; ')}`);
    console.log(`bench: php_rename_dialog_first_rows_20000_hits_ms ${Math.round(median(runs))} ms (target <= 1000)`);
    console.log(`peer: rows drawn of ${FILES * CALLS_PER_FILE + 1} hits: ${rows}`);
  } finally {
    await context?.close();
    backend?.kill('SIGTERM');
    removeHome(home);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
