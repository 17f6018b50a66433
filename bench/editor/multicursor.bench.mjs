// Typing with 20,000 cursors, in Debian's Chromium against the real back end in browser mode: a
// 2 MB file whose 20,000 lines each end with one occurrence of a word, every occurrence given a
// cursor, then one key typed at all of them; the figure is the time from the key to the frame that
// paints the change, the median of several keys.
//
// Select-all-occurrences itself stops at 1,001 occurrences by design, so the 20,000 cursors come
// from the other way a user gets them: the whole text selected (Ctrl+A) and split into lines
// (Ctrl+Shift+L), which leaves a cursor at the end of each line, right after its occurrence.
//
// Measured inside the page on its own clock: from the key's timestamp, through the editor's DOM
// update that follows, to the end of the next frame (its style, layout and paint included).

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const LINES = 20000;
const WARM_UP_KEYS = 3;
const KEYSTROKES = 15;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// About 100 bytes a line, 2 MB in all, each line ending with the word.
const lineOf = (n) => `    result${n} = transform(source[${n}], options, 'padding text that fills the line') + needle`;

function armTyping(page) {
  return page.evaluate(() => {
    const content = document.querySelector('.pane--active .cm-content');
    const latencies = [];
    let pressed = null;
    window.__typing = latencies;
    window.addEventListener('keydown', (event) => (pressed = event.timeStamp), true);
    new MutationObserver(() => {
      if (pressed === null) return;
      const start = pressed;
      pressed = null;
      // The animation frame callback runs before the frame's style, layout and paint: the
      // message posted from it arrives once that frame is done.
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => latencies.push(performance.now() - start);
        channel.port2.postMessage(null);
      });
    }).observe(content, { childList: true, subtree: true, characterData: true });
  });
}

async function main() {
  const home = freshHome('bench-editor');
  let backend;
  let context;
  try {
    const project = join(home, 'project');
    mkdirSync(project, { recursive: true });
    const file = join(project, 'many.js');
    writeFileSync(file, Array.from({ length: LINES }, (_, n) => lineOf(n)).join('\n') + '\n');

    let address;
    ({ child: backend, address } = await startBackend(home));
    context = await launchBrowser(home);
    const page = await context.newPage();
    await page.goto(address);
    await openProject(page, project);
    await page.dblclick(`.row[data-path="${file}"]`);
    await page.waitForFunction((first) => document.querySelector('.pane--active .cm-content .cm-line')?.textContent === first, lineOf(0));
    await page.click('.pane--active .cm-content');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+Shift+L');
    // A cursor on every line in view.
    await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length > 10, null, { timeout: 60_000 });
    await armTyping(page);
    const keys = 'abcdefghijklmnopqrstuvwxyz';
    for (let i = 0; i < WARM_UP_KEYS + KEYSTROKES; i++) {
      await page.keyboard.press(keys[i % keys.length]);
      await page.waitForFunction((n) => window.__typing.length >= n, i + 1, { polling: 'raf', timeout: 60_000 });
    }
    const latencies = await page.evaluate(() => window.__typing);
    // The first and the last line got every key: the edit reached all the cursors.
    const typed = Array.from({ length: WARM_UP_KEYS + KEYSTROKES }, (_, i) => keys[i % keys.length]).join('');
    const lineText = (n) => page.evaluate((n) => document.querySelectorAll('.pane--active .cm-content .cm-line')[n]?.textContent ?? '', n);
    const first = await lineText(0);
    await page.keyboard.press('Control+End');
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction((text) => [...document.querySelectorAll('.pane--active .cm-line')].some((l) => l.textContent.startsWith(text)), `    result${LINES - 1} `);
    const last = await page.evaluate((n) => [...document.querySelectorAll('.pane--active .cm-line')].find((l) => l.textContent.startsWith(`    result${n} `))?.textContent ?? '', LINES - 1);
    for (const line of [first, last]) if (!line.endsWith('needle' + typed)) throw new Error(`a line reads ${JSON.stringify(line)}`);
    console.log(`bench: multicursor_edit_ms ${median(latencies.slice(WARM_UP_KEYS)).toFixed(1)} ms (target <= 100)`);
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
