// Copies with servers on one or both sides as a person makes them, in Debian's Chromium against
// the real back end and a real sshd on a loopback port, every step by mouse and keys: a file
// sent onto a server folder that already has one asks first (keep both, skip, replace), a
// server file dragged onto a folder of another connection is copied between the servers, and a
// server folder dragged onto a local folder of the tree is downloaded into it; the tree's menu
// uploads a picked folder or picked files and downloads to a picked folder, asking first when
// the name is taken there; a copy that fails says why on its card.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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
let alpha;
let beta;
let project;
let page;

before(async () => {
  home = freshHome('transfer-journeys');
  ({ server, userKey } = await serverWithUserKey(home));
  // Two connections to the one server, each with its own start folder: to the program they are
  // two servers.
  alpha = join(home, 'alpha-files');
  beta = join(home, 'beta-files');
  mkdirSync(join(alpha, 'docs', 'deep'), { recursive: true });
  mkdirSync(beta, { recursive: true });
  writeFileSync(join(alpha, 'report.txt'), 'on the server\n');
  writeFileSync(join(alpha, 'shared.txt'), 'from alpha\n');
  writeFileSync(join(alpha, 'docs', 'guide.md'), '# guide\n');
  writeFileSync(join(alpha, 'docs', 'deep', 'note.txt'), 'deep note\n');
  project = join(home, 'project');
  mkdirSync(join(project, 'inbox'), { recursive: true });
  writeFileSync(join(project, 'report.txt'), 'from this computer\n');
  // What the menu's pickers choose: a folder with a pipe in it, two loose files.
  // The folder picker lists only folders: each picked folder has one to wait for.
  mkdirSync(join(home, 'outbox', 'site', 'css'), { recursive: true });
  writeFileSync(join(home, 'outbox', 'site', 'css', 'app.css'), 'body{}\n');
  writeFileSync(join(home, 'outbox', 'site', 'index.php'), '<?php echo 1;\n');
  execFileSync('mkfifo', [join(home, 'outbox', 'site', 'events.pipe')]);
  writeFileSync(join(home, 'outbox', 'one.txt'), 'one\n');
  writeFileSync(join(home, 'outbox', 'two.txt'), 'two\n');
  mkdirSync(join(home, 'downloads', 'older'), { recursive: true });
  writeFileSync(join(home, 'downloads', 'report.txt'), 'kept here\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'inbox/');
  await connect('alpha', alpha);
  await connect('beta', beta);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const tree = '[data-test=project-tree]';
const rowAt = (path) => `${tree} .row[data-path$="${path}"]`;
const card = '[data-test=transfer-card]';

async function connect(name, folder) {
  if (!(await page.locator('[data-test=connections]').isVisible())) {
    await page.locator('.stripe__button[data-tool=connections]').click();
    await page.waitForSelector('[data-test=connections]');
  }
  // The panel's own button (its title is "New connection…"), there with or without connections.
  await page.locator('[data-test=connections] .ssh-panel__new').click();
  const form = page.locator('[data-test=ssh-form]');
  await form.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'ssh-form-host');
  await page.keyboard.type(`${user()}@127.0.0.1:${server.port}`);
  await page.keyboard.press('Tab');
  await form.getByLabel('Name in the list').fill(name);
  await form.getByLabel('Key file', { exact: true }).check();
  await form.getByLabel('Key file (OpenSSH or PuTTY .ppk)').fill(userKey.path);
  await form.getByLabel('Start folder').fill(folder);
  await form.getByRole('button', { name: 'Save and connect' }).click();
  await page.waitForSelector(`${tree} .row[data-path^="ssh://"][data-path$="${folder}"]`, { timeout: 60_000 });
}

async function box(selector) {
  const found = await page.locator(selector).first().boundingBox();
  assert.ok(found, `${selector} is on the page`);
  return found;
}

// Drags the row `from` onto the row `onto` with the mouse, checking the ghost's hint before the drop.
async function dragRow(from, onto, hint) {
  const start = await box(from);
  const end = await box(onto);
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(end.x + 40, end.y + end.height / 2, { steps: 12 });
  await page.waitForSelector(`.drag-ghost .drag-ghost__hint:text-is("${hint}")`);
  await page.mouse.up();
}

async function waitFor(check, what) {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out: ${what}`);
}

async function lastCardDone() {
  await page.waitForSelector(`${card}[data-state=done]`, { timeout: 60_000 });
}

test('a file sent onto a server folder that has one asks first: keep both, skip, replace', async () => {
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  const local = rowAt(`${project}/report.txt`);
  const onto = rowAt(alpha);

  await dragRow(local, onto, 'Send to alpha-files on the server');
  await question.waitFor();
  assert.match(await question.textContent(), /report\.txt already exists at the destination\./);
  await question.getByRole('button', { name: 'Keep both' }).click();
  await waitFor(() => existsSync(join(alpha, 'report (2).txt')), 'the second copy arrives');
  assert.equal(readFileSync(join(alpha, 'report (2).txt'), 'utf8'), 'from this computer\n');
  assert.equal(readFileSync(join(alpha, 'report.txt'), 'utf8'), 'on the server\n');

  await dragRow(local, onto, 'Send to alpha-files on the server');
  await question.waitFor();
  await question.getByRole('button', { name: 'Skip them' }).click();
  await question.waitFor({ state: 'detached' });
  // The skipped copy ends at once; nothing new is on the server.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(readdirSync(alpha).filter((n) => n.startsWith('report')).sort(), ['report (2).txt', 'report.txt']);
  assert.equal(readFileSync(join(alpha, 'report.txt'), 'utf8'), 'on the server\n');

  await dragRow(local, onto, 'Send to alpha-files on the server');
  await question.waitFor();
  // The question's own answer by keys: Replace is the primary action.
  await question.getByRole('button', { name: 'Replace' }).focus();
  await page.keyboard.press('Enter');
  await waitFor(() => readFileSync(join(alpha, 'report.txt'), 'utf8') === 'from this computer\n', 'the server file is replaced');
  // Cancel asks nothing more and copies nothing.
  writeFileSync(join(alpha, 'report.txt'), 'on the server again\n');
  await dragRow(local, onto, 'Send to alpha-files on the server');
  await question.waitFor();
  await page.keyboard.press('Escape');
  await question.waitFor({ state: 'detached' });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(readFileSync(join(alpha, 'report.txt'), 'utf8'), 'on the server again\n');
});

test('a server file dragged onto a folder of another connection is copied between the servers', async () => {
  await dragRow(rowAt(`${alpha}/shared.txt`), rowAt(beta), 'Copy to beta-files');
  await waitFor(() => existsSync(join(beta, 'shared.txt')), 'the copy arrives on the other server');
  assert.equal(readFileSync(join(beta, 'shared.txt'), 'utf8'), 'from alpha\n');
  await lastCardDone();
  // The target's tree reads its folder again and shows the copy.
  await page.waitForSelector(`${tree} .row[data-path^="ssh://"][data-path$="${beta}/shared.txt"]`, { timeout: 60_000 });
  assert.deepEqual(readdirSync(beta), ['shared.txt']);
});

test('a server folder dragged onto a local folder of the tree is downloaded into it', async () => {
  await dragRow(rowAt(`${alpha}/docs`), rowAt(`${project}/inbox`), 'Download to inbox');
  const deep = join(project, 'inbox', 'docs', 'deep', 'note.txt');
  await waitFor(() => existsSync(deep), 'the folder arrives');
  assert.equal(readFileSync(deep, 'utf8'), 'deep note\n');
  assert.equal(readFileSync(join(project, 'inbox', 'docs', 'guide.md'), 'utf8'), '# guide\n');
  await lastCardDone();
  assert.deepEqual(readdirSync(join(project, 'inbox', 'docs')).sort(), ['deep', 'guide.md']);
});

// Right-clicks the tree's row and clicks the menu entry.
async function rowMenu(row, label) {
  await page.click(row, { button: 'right' });
  await page.click(`[data-test=context-menu] >> text=${label}`);
}

test('"Upload folder…" sends the picked folder and the card names the pipe it left out', async () => {
  await rowMenu(rowAt(beta), 'Upload folder…');
  await page.waitForSelector('.picker__title >> text=Folder to upload');
  await pickFolder(page, join(home, 'outbox', 'site'), 'css/');
  await waitFor(() => existsSync(join(beta, 'site', 'index.php')), 'the folder arrives');
  assert.equal(readFileSync(join(beta, 'site', 'index.php'), 'utf8'), '<?php echo 1;\n');
  await waitFor(() => existsSync(join(beta, 'site', 'css', 'app.css')), 'the inner folder arrives');
  assert.ok(!existsSync(join(beta, 'site', 'events.pipe')));
  const done = page.locator(`${card}[data-state=done]`, { hasText: 'site' });
  await done.waitFor({ timeout: 60_000 });
  assert.match(await done.locator('[data-test=transfer-left-out]').textContent(), /neither a file nor a folder \(1\): events\.pipe/);
  await done.getByRole('button', { name: 'Close' }).click();
  await done.waitFor({ state: 'detached' });
});

test('"Upload files…" sends the files picked one by one', async () => {
  await rowMenu(rowAt(beta), 'Upload files…');
  await page.waitForSelector('.picker__title >> text=Files to upload');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', join(home, 'outbox'));
  await page.press('[data-test=picker-path]', 'Enter');
  await page.click('[data-test=picker-list] >> text=one.txt');
  await page.click('[data-test=picker-list] >> text=two.txt');
  await page.click('[data-test=picker-choose]');
  await waitFor(() => existsSync(join(beta, 'one.txt')) && existsSync(join(beta, 'two.txt')), 'both files arrive');
  assert.equal(readFileSync(join(beta, 'two.txt'), 'utf8'), 'two\n');
  assert.ok(!existsSync(join(beta, 'site', 'one.txt')));
});

test('"Download to…" onto a folder that has the name asks first, and keep both keeps both', async () => {
  await rowMenu(rowAt(`${alpha}/shared.txt`), 'Download to…');
  await page.waitForSelector('.picker__title >> text=Download into');
  writeFileSync(join(home, 'downloads', 'shared.txt'), 'kept here\n');
  await pickFolder(page, join(home, 'downloads'), 'older/');
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  await question.waitFor();
  assert.match(await question.textContent(), /shared\.txt already exists at the destination\./);
  await question.getByRole('button', { name: 'Keep both' }).click();
  await waitFor(() => existsSync(join(home, 'downloads', 'shared (2).txt')), 'the second copy arrives');
  assert.equal(readFileSync(join(home, 'downloads', 'shared (2).txt'), 'utf8'), 'from alpha\n');
  assert.equal(readFileSync(join(home, 'downloads', 'shared.txt'), 'utf8'), 'kept here\n');
});

test('a copy that cannot be made fails with the reason on its card', async () => {
  // A file of the name stands where the folder would go: replacing it is refused.
  writeFileSync(join(alpha, 'site'), 'a file\n');
  await rowMenu(rowAt(alpha), 'Upload folder…');
  await pickFolder(page, join(home, 'outbox', 'site'), 'css/');
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  await question.waitFor();
  await question.getByRole('button', { name: 'Replace' }).click();
  const failed = page.locator(`${card}[data-state=failed]`);
  await failed.waitFor({ timeout: 60_000 });
  assert.match(await failed.locator('[data-test=transfer-error]').textContent(), /site: is a file on the server/);
  assert.equal(readFileSync(join(alpha, 'site'), 'utf8'), 'a file\n');
});
