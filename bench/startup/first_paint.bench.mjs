// The desktop window's first paint against the same page in Chromium, in the same run, each from
// the start of the program with a fresh profile. The desktop program runs on the display it is
// given, else under xvfb-run; its window starts hidden and the page shows it once the workbench is
// drawn; its first paint is when the shown window's pixels on the X screen hold the page (the
// program's probe mode watches them). The page's own end of its first frame says less: the web
// engine can put that frame on the screen much later. In browser mode the back end starts the same
// way and Chromium (already running, headless: no screen to watch) opens the printed address; its
// first paint is the end of the frame after the page asked to be shown.
// Runs in turns; the figures are medians.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { binary, freshHome, launchBrowser, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const RUNS = 9;

if (!process.env.DISPLAY && !process.env.UVO_BENCH_UNDER_XVFB) {
  // No display: the same script again on a virtual one, in a session bus of its own as a desktop
  // session has (without one GTK starts a bus for its accessibility bridge, which no user's start pays).
  const again = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session', '--',
    process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, UVO_BENCH_UNDER_XVFB: '1' },
  });
  process.exit(again.status ?? 1);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function profileEnv(home) {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  mkdirSync(join(home, 'probe'), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    UVO_DESKTOP_PROBE: join(home, 'probe'),
  };
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Milliseconds from the desktop program's start to its main window showing the page on the screen
// (`drawn`), and to the end of the page's own first frame after it asked to be shown (`painted`).
function desktopMs() {
  const home = freshHome('bench-startup-desktop');
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn(binary, [], { env: profileEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const at = {};
    const timer = setTimeout(() => finish(new Error(`the window never showed: ${out.slice(-2000)}`)), 60_000);
    const finish = (error, ms) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.on('exit', () => {
        removeHome(home);
        if (error) reject(error);
        else resolve(ms);
      });
      child.kill('SIGTERM');
    };
    const seen = (chunk) => {
      out += chunk;
      const now = performance.now() - start;
      if (at.drawn === undefined && out.includes('uvo-desktop: drawn main')) at.drawn = now;
      if (at.painted === undefined && out.includes('CONSOLE INFO uvo: painted')) at.painted = now;
      if (at.drawn !== undefined && at.painted !== undefined) finish(null, at);
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    child.on('exit', (code) => finish(new Error(`the program exited with ${code}: ${out.slice(-2000)}`)));
  });
}

// Milliseconds from the back end's start to the end of the frame after the page asked to be shown.
async function browserMs(context) {
  const home = freshHome('bench-startup-browser');
  const start = Date.now();
  const { child, address } = await startBackend(home);
  try {
    const page = await context.newPage();
    await page.goto(address);
    await page.waitForFunction(() => performance.getEntriesByName('uvo:shown').length > 0);
    const painted = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const shown = performance.getEntriesByName('uvo:shown')[0].startTime;
          requestAnimationFrame(() => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(performance.timeOrigin + Math.max(shown, performance.now()));
            channel.port2.postMessage(null);
          });
        }),
    );
    await page.close();
    return painted - start;
  } finally {
    child.kill('SIGTERM');
    removeHome(home);
  }
}

const browserHome = freshHome('bench-startup-chromium');
let context;
try {
  context = await launchBrowser(browserHome);
  // A first start of each, so that neither pays for the disk cache alone.
  await desktopMs();
  await browserMs(context);
  const desktop = [];
  const browser = [];
  for (let run = 0; run < RUNS; run++) {
    desktop.push(await desktopMs());
    browser.push(await browserMs(context));
  }
  const d = median(desktop.map((t) => t.drawn));
  const page = median(desktop.map((t) => t.painted));
  const b = median(browser);
  console.log(`bench: desktop_first_paint_ms ${d.toFixed(0)} ms (target <= 1500)`);
  console.log(`bench: desktop_vs_browser_first_paint ${(d / b).toFixed(2)} x (target <= 1.5)`);
  console.log(`  from the program's start: the desktop window on the screen ${d.toFixed(0)} ms (its page's own frame end ${page.toFixed(0)} ms), the page in Chromium ${b.toFixed(0)} ms (medians)`);
  console.log(`  each run: desktop ${desktop.map((t) => t.drawn.toFixed(0)).join(' ')}; Chromium ${browser.map((t) => t.toFixed(0)).join(' ')} ms`);
} finally {
  await context?.close();
  removeHome(browserHome);
}
