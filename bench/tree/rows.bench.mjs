// The project tree with a folder of 20,000 entries, in Debian's Chromium against the real back end
// in browser mode: from the click that opens the folder to the frame that shows its first child
// row, for a local folder and for the same folder on a server (a real sshd on 127.0.0.1, reached
// over SFTP), and from End to the frame that shows the last row selected.
//
// Measured inside the page on its own clock: a click (or keydown) listener notes the event's
// timestamp; a MutationObserver waits for the row; the next animation frame stamps the end. A fresh
// page opens the folder each run, so the listing is read every time.
// The server peer: `sftp -b` listing the same folder (`ls -1`) over a fresh login, the time a
// user waits for that listing at the command line.

import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, openProject, removeHome, startBackend, windowRestored } from '../../ui/e2e/support.mjs';
import { connectInPanel, makeKey, startSshd } from '../../ui/e2e/sshd.mjs';

const ENTRIES = 20_000;
const RUNS = 3;
const entryName = (n) => `entry-${String(n).padStart(5, '0')}.txt`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The page's watchers are installed and awaited before the click or key they time: input and
// script reach the page by different ways, so a key sent right after an unawaited script could
// arrive first and never be seen. `measured` then waits for the watcher's figure.

// Arms a watcher for the time from the next click on the row of `folder` to the frame that shows
// the row of `child`.
function armExpand(page, folder, child) {
  return page.evaluate(
    ({ folder, child }) => {
      window.__benchMeasured = new Promise((resolve) => {
        let clicked = null;
        const onClick = (event) => {
          if (event.target instanceof Element && event.target.closest(`.row[data-path="${CSS.escape(folder)}"]`)) clicked = event.timeStamp;
        };
        document.addEventListener('click', onClick, true);
        const observer = new MutationObserver(() => {
          if (clicked === null || !document.querySelector(`.row[data-path="${CSS.escape(child)}"]`)) return;
          observer.disconnect();
          document.removeEventListener('click', onClick, true);
          requestAnimationFrame(() => resolve(performance.now() - clicked));
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
    },
    { folder, child },
  );
}

// Arms a watcher for the time from the next End to the frame that shows `last` selected.
function armEnd(page, last) {
  return page.evaluate((last) => {
    window.__benchMeasured = new Promise((resolve) => {
      let pressed = null;
      const onKey = (event) => {
        if (event.key === 'End') pressed = event.timeStamp;
      };
      window.addEventListener('keydown', onKey, { capture: true });
      const observer = new MutationObserver(() => {
        if (pressed === null || !document.querySelector(`.row.is-selected[data-path="${CSS.escape(last)}"]`)) return;
        observer.disconnect();
        window.removeEventListener('keydown', onKey, { capture: true });
        requestAnimationFrame(() => resolve(performance.now() - pressed));
      });
      observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
    });
  }, last);
}

const measured = (page) => page.evaluate(() => window.__benchMeasured);

const row = (path) => `[data-test=project-tree] .row[data-path="${path}"]`;

async function measureExpand(context, address, open, folder) {
  const times = [];
  const ends = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await context.newPage();
    await page.goto(address);
    await windowRestored(page);
    await open(page);
    // The window may come back with the folder open (as the last page left it): closed first.
    const folderRow = page.locator(row(folder));
    await folderRow.waitFor();
    if ((await folderRow.getAttribute('aria-expanded')) === 'true') {
      await folderRow.click();
      await page.waitForSelector(row(`${folder}/${entryName(1)}`), { state: 'detached' });
    }
    await armExpand(page, folder, `${folder}/${entryName(1)}`);
    await page.click(row(folder));
    times.push(await measured(page));
    // The folder is the root's only entry: its last child is the last row.
    await page.click(row(`${folder}/${entryName(1)}`));
    await armEnd(page, `${folder}/${entryName(ENTRIES)}`);
    await page.keyboard.press('End');
    ends.push(await measured(page));
    // Back at the top, where the folder's row is drawn again, it is closed for the next page.
    await page.keyboard.press('Home');
    await page.click(row(folder));
    await page.close();
  }
  return { first: median(times), end: median(ends) };
}

const home = freshHome('bench-tree');
let backend;
let context;
let server;
try {
  const project = join(home, 'project');
  const folder = join(project, 'many');
  mkdirSync(folder, { recursive: true });
  for (let n = 1; n <= ENTRIES; n++) writeFileSync(join(folder, entryName(n)), '');

  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  const key = makeKey(join(ssh, 'id_ed25519'), 'bench');
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [key.publicKey] });
  const [type, data] = server.hostKey.publicKey.split(' ');
  const knownHosts = join(ssh, 'known_hosts');
  writeFileSync(knownHosts, `[127.0.0.1]:${server.port} ${type} ${data}\n`, { mode: 0o600 });

  let address;
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);

  const local = await measureExpand(context, address, (page) => openProject(page, project), folder);
  console.info(`tree: local first rows ${local.first.toFixed(1)} ms, End ${local.end.toFixed(1)} ms`);

  // Saved and connected once; on later pages the connection is up and its row in the panel
  // opens the server's folder in the tree (a double click, as a user does).
  const user = process.env.USER || 'root';
  let connected = false;
  let remoteFolder = null;
  const openRemote = async (page) => {
    if (!connected) {
      await connectInPanel(page, { user, port: server.port, keyPath: key.path, startFolder: project });
      connected = true;
    } else {
      if (!(await page.locator('[data-test=connections]').isVisible())) await page.locator('.stripe__button[data-tool=connections]').click();
      await page.locator('[data-test=connections] .ssh-row:has-text("box")').dblclick();
    }
    const many = page.locator('[data-test=project-tree] .row:has(.row__name:text-is("many"))').last();
    await many.waitFor({ timeout: 30_000 });
    remoteFolder = await many.getAttribute('data-path');
  };
  // Learns the folder's ssh:// path on a first page.
  const probe = await context.newPage();
  await probe.goto(address);
  await windowRestored(probe);
  await openRemote(probe);
  await probe.close();
  const remote = await measureExpand(context, address, openRemote, remoteFolder);

  const sftpRuns = [];
  for (let i = 0; i < RUNS; i++) {
    const start = process.hrtime.bigint();
    const done = spawnSync(
      'sftp',
      ['-q', '-b', '-', '-P', String(server.port), '-i', key.path, '-o', `UserKnownHostsFile=${knownHosts}`, '-o', 'BatchMode=yes', `${user}@127.0.0.1`],
      { input: `ls -1 ${folder}\n`, stdio: ['pipe', 'ignore', 'inherit'] },
    );
    if (done.status !== 0) throw new Error('sftp ls failed');
    sftpRuns.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const sftp = median(sftpRuns);

  console.info(`tree: local first rows ${local.first.toFixed(1)} ms, server ${remote.first.toFixed(1)} ms, sftp ls ${sftp.toFixed(1)} ms`);
  console.info(`bench: tree_20k_first_rows_ms ${local.first.toFixed(1)} ms (target <= 300)`);
  console.info(`bench: tree_20k_server_first_rows_vs_sftp_ls ${(remote.first / sftp).toFixed(2)} x (target <= 1.5)`);
  console.info(`bench: tree_20k_end_ms ${Math.max(local.end, remote.end).toFixed(1)} ms (target <= 100)`);
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => undefined);
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
}
