// Files whose names are not UTF-8 (Latin-1 bytes, as older systems and archives leave them), as a
// person meets them in Debian's Chromium against the real back end and a real sshd: the tree,
// the tab and the breadcrumbs show the odd byte as "\xE9", and the file opens, saves, renames
// and deletes under its real name, on this computer and on a server; a local file dragged onto
// the server's folder arrives there under its own bytes. The status bar names each file's place
// the same readable way, a huge server file's too, its server by the connection's name. A server
// file so named, downloaded from the server's tree, arrives here under the same bytes.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, pickFolder, removeHome, startBackend } from './support.mjs';
import { serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let project;
let served;
let page;

// A path whose last name holds the byte 0xE9 ("é" in Latin-1), as bytes.
const latin = (folder, before, after = '') => Buffer.concat([Buffer.from(`${folder}/${before}`), Buffer.from([0xe9]), Buffer.from(after)]);
const names = (folder) => readdirSync(folder, { encoding: 'buffer' }).map((name) => name.toString('latin1')).sort();

before(async () => {
  home = freshHome('byte-names');
  ({ server, userKey } = await serverWithUserKey(home));
  project = join(home, 'project');
  mkdirSync(join(project, 'sub'), { recursive: true });
  writeFileSync(latin(project, 'caf', '.txt'), 'local text\n');
  writeFileSync(latin(project, 'old', '.log'), 'to delete\n');
  writeFileSync(latin(project, 'na', 've.txt'), 'to upload\n');
  served = join(home, 'served');
  mkdirSync(served, { recursive: true });
  // Where a download goes; the folder picker lists folders only, so one is there to wait for.
  mkdirSync(join(home, 'downloads', 'older'), { recursive: true });
  writeFileSync(latin(served, 'caf', '.txt'), 'server text\n');
  writeFileSync(latin(served, 'old', '.log'), 'to delete\n');
  // A lowered limit makes a log of two megabytes a large file.
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ large_file_threshold_mb: 1 }));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'sub/');
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const tree = '[data-test=project-tree]';
// A row of the tree inside `root` (a local folder or a server's) by the label it shows.
const row = (root, label) =>
  page.locator(`${tree} .row[data-path*="${root}/"]`).filter({ has: page.locator('.row__name').getByText(label, { exact: true }) });
// A tab of a file inside `root` (its tooltip names the place) by the title it shows.
const tab = (root, label) =>
  page.locator(`.tab[title*="${root}/"]`).filter({ has: page.locator('.tab__title').getByText(label, { exact: true }) });

async function waitFor(check, what) {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out: ${what}`);
}

// The status bar's place of the active file ends with `name` (compared as text: a selector would
// read its backslash as an escape).
async function statusEndsWith(name) {
  await page.waitForFunction(
    (wanted) => document.querySelector('[data-test=status-bar] .status__piece--last')?.textContent === wanted,
    name,
    { timeout: 60_000 },
  );
}

// The real name sits in the row's data: the page's own string ends with the byte's surrogate.
async function rowHoldsByte(locator) {
  return locator.evaluate((el) => el.dataset.path.includes(String.fromCharCode(0xdce9)));
}

// Opens the file of the row, types at its end and saves; then renames it by F2 and deletes the
// other file by Delete, answering the question with `removeLabel`.
async function editRenameDelete(root, removeLabel) {
  const file = row(root, 'caf\\xE9.txt');
  await file.waitFor({ timeout: 60_000 });
  assert.ok(await rowHoldsByte(file));
  await file.dblclick();
  await tab(root, 'caf\\xE9.txt').waitFor();
  const crumbs = await page.locator('[data-test=crumbs]').textContent();
  assert.match(crumbs, /caf\\xE9\.txt/);
  await statusEndsWith('caf\\xE9.txt');
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('saved');
  await page.keyboard.press('Control+s');
  await waitFor(() => readFileSync(latin(root, 'caf', '.txt'), 'utf8').endsWith('saved'), 'the save reaches the file of that name');

  await file.click();
  await page.keyboard.press('F2');
  await page.fill('.dialog__input', 'renamed.txt');
  await page.keyboard.press('Enter');
  await waitFor(() => existsSync(join(root, 'renamed.txt')), 'the rename reaches the file');
  assert.ok(!existsSync(latin(root, 'caf', '.txt')));
  assert.match(readFileSync(join(root, 'renamed.txt'), 'utf8'), /saved$/);
  await tab(root, 'renamed.txt').waitFor();

  await row(root, 'old\\xE9.log').click();
  await page.keyboard.press('Delete');
  const remove = page.locator('.dialog__buttons button', { hasText: removeLabel });
  await remove.waitFor();
  assert.match(await page.locator('.dialog__message').textContent(), /^old\\xE9\.log /);
  await remove.click();
  await waitFor(() => !existsSync(latin(root, 'old', '.log')), 'the delete reaches the file');
  await row(root, 'old\\xE9.log').waitFor({ state: 'detached' });
}

test('a local file named in Latin-1 opens, saves, renames and goes to the trash under its own name', async () => {
  await editRenameDelete(project, 'Move to the trash');
  assert.deepEqual(names(project), ['na\xe9ve.txt', 'renamed.txt', 'sub']);
});

test('a server file named in Latin-1 opens, saves, renames and is deleted; an upload keeps its bytes', async () => {
  await page.locator('.stripe__button[data-tool=connections]').click();
  await page.waitForSelector('[data-test=connections]');
  await page.locator('[data-test=connections] .ssh-panel__new').click();
  const form = page.locator('[data-test=ssh-form]');
  await form.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'ssh-form-host');
  await page.keyboard.type(`${user()}@127.0.0.1:${server.port}`);
  await page.keyboard.press('Tab');
  await form.getByLabel('Name in the list').fill('box');
  await form.getByLabel('Key file', { exact: true }).check();
  await form.getByLabel('Key file (OpenSSH or PuTTY .ppk)').fill(userKey.path);
  await form.getByLabel('Start folder').fill(served);
  await form.getByRole('button', { name: 'Save and connect' }).click();
  await page.waitForSelector(`${tree} .row[data-path^="ssh://"][data-path$="${served}"]`, { timeout: 60_000 });

  await editRenameDelete(served, 'Delete from the server');
  assert.deepEqual(names(served), ['renamed.txt']);

  // The local file dragged onto the server's folder: the copy there has the same bytes.
  const from = await row(project, 'na\\xE9ve.txt').boundingBox();
  const onto = await page.locator(`${tree} .row[data-path^="ssh://"][data-path$="${served}"]`).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(onto.x + 40, onto.y + onto.height / 2, { steps: 12 });
  await page.waitForSelector('.drag-ghost .drag-ghost__hint:text-is("Send to served on the server")');
  await page.mouse.up();
  await waitFor(() => existsSync(latin(served, 'na', 've.txt')), 'the upload arrives under its own name');
  assert.equal(readFileSync(latin(served, 'na', 've.txt'), 'utf8'), 'to upload\n');
  assert.deepEqual(names(served), ['na\xe9ve.txt', 'renamed.txt']);
  await row(served, 'na\\xE9ve.txt').waitFor({ timeout: 60_000 });
});

test('a server file named in Latin-1 downloads from the server tree under its own bytes', async () => {
  writeFileSync(latin(served, 'r', 'sum.txt'), 'server bytes\n');
  await page.locator('[data-test=project-tree] .project__actions').getByTitle('Read the folders again').click();
  const file = row(served, 'r\\xE9sum.txt');
  await file.waitFor({ timeout: 60_000 });
  await file.click({ button: 'right' });
  await page.click('[data-test=context-menu] >> text=Download to…');
  await page.waitForSelector('.picker__title >> text=Download into');
  const downloads = join(home, 'downloads');
  await pickFolder(page, downloads, 'older/');
  const arrived = latin(downloads, 'r', 'sum.txt');
  await waitFor(() => existsSync(arrived), 'the download arrives under its own name');
  assert.equal(readFileSync(arrived, 'utf8'), 'server bytes\n');
  await page.waitForSelector('[data-test=transfer-card][data-state=done]', { timeout: 60_000 });
  // Nothing else was made: no name with the bytes replaced, no temporary file left.
  assert.deepEqual(names(downloads), ['older', 'r\xe9sum.txt']);
});

test('a huge server file with such a name shows its place in the status bar like any other tab', async () => {
  const lines = [];
  for (let n = 0; n < 40_000; n++) lines.push(`row ${n} ${'z'.repeat(40)}`);
  writeFileSync(latin(served, 'hug', '.log'), lines.join('\n') + '\n');
  await page.locator('[data-test=project-tree] .project__actions').getByTitle('Read the folders again').click();
  const file = row(served, 'hug\\xE9.log');
  await file.waitFor({ timeout: 60_000 });
  await file.dblclick();
  await page.waitForSelector('[data-test=large-input]', { timeout: 60_000 });
  const pieces = page.locator('[data-test=status-bar] .status__piece');
  await statusEndsWith('hug\\xE9.log');
  const shown = await pieces.allTextContents();
  assert.equal(shown[0], 'box', 'the server by its connection\'s name');
  assert.deepEqual(shown.slice(1), [...served.split('/').filter(Boolean), 'hug\\xE9.log']);
});

test('a search on the server finds a file named in Latin-1 and shows its line beyond ASCII', async () => {
  writeFileSync(latin(served, 'mot', '.txt'), 'x\nun caf\u00e9 \u2615 \u{1d11e} aiguille, aiguille\n');
  await page.click(`${tree} .row[data-path^="ssh://"][data-path$="${served}"]`);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });
  await page.fill('[data-field=pattern]', 'aiguille');
  await page.waitForSelector('[data-test=fif-status] >> text=1 line in 1 file', { timeout: 60_000 });
  const hit = page.locator('.hit');
  assert.equal(await hit.count(), 1);
  // The marks sit on the words only when the ranges count the four-byte character as two units.
  const seen = await hit.evaluate((el) => ({
    named: el.dataset.path.startsWith('ssh://') && el.dataset.path.endsWith(`/mot${String.fromCharCode(0xdce9)}.txt`),
    line: el.dataset.line,
    text: el.querySelector('.hit__text').textContent,
    marks: [...el.querySelectorAll('.hit__mark')].map((mark) => mark.textContent),
  }));
  assert.deepEqual(seen, { named: true, line: '2', text: 'un caf\u00e9 \u2615 \u{1d11e} aiguille, aiguille', marks: ['aiguille', 'aiguille'] });
  await hit.click();
  await tab(served, 'mot\\xE9.txt').waitFor({ timeout: 60_000 });
  await page.waitForSelector('.cm-content >> text=aiguille, aiguille');
});
