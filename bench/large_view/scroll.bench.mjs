// Scrolling a 1 GiB file in the large-file view: the program started in browser mode with the
// file and "--bench-scroll", the page in Debian's Chromium. The view waits for its line index,
// pages down a page a frame for five seconds and puts the frames per second on itself.
// A frame rate has no peer program to be measured against: the figure is printed alone.

import { closeSync, openSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchBrowser, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const LINES = 13_100_000;
const LINE_BYTES = 82;

// Numbered lines of 82 bytes in blocks of 8 MiB: one template block patched before each write.
function writeBigFile(path) {
  const perBlock = 102_400;
  const block = Buffer.from(`line 00000000 filler ${'x'.repeat(60)}\n`.repeat(perBlock), 'latin1');
  const fd = openSync(path, 'w');
  for (let first = 0; first < LINES; first += perBlock) {
    const count = Math.min(perBlock, LINES - first);
    for (let i = 0; i < count; i++) {
      let n = first + i + 1;
      let at = i * LINE_BYTES + 12;
      for (let d = 0; d < 8; d++) {
        block[at--] = 48 + (n % 10);
        n = (n / 10) | 0;
      }
    }
    writeSync(fd, block, 0, count * LINE_BYTES);
  }
  closeSync(fd);
}

const home = freshHome('bench-scroll');
let backend;
let browser;
let failed = false;
try {
  const big = join(home, 'big.log');
  writeBigFile(big);
  let address;
  ({ child: backend, address } = await startBackend(home, [big, '--bench-scroll']));
  browser = await launchBrowser(home);
  const page = await browser.newPage();
  await page.goto(address);
  const view = await page.waitForSelector('[data-test=large-view][data-bench-fps]', { timeout: 180_000 });
  const fps = Number(await view.getAttribute('data-bench-fps'));
  console.log(`bench: large_scroll_fps ${fps.toFixed(1)} fps (target >= 50)`);
} catch (error) {
  failed = true;
  console.error(`large_scroll_fps: ${error?.stack ?? error}`);
} finally {
  await browser?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
}
process.exit(failed ? 1 : 0);
