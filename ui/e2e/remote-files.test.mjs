// A server folder as a person works in it, in Debian's Chromium against the real back end and a
// real sshd on a loopback port: the connection is added in the panel, its start folder shows in
// the project tree, a file opens from the tree, is edited and saved back over SFTP, and a save
// after the file changed on the server asks first: compare shows the server's text, cancel leaves
// the server's file as it was, overwrite writes the tab's text. The permissions of server files
// and folders are set from the tree's menu, by boxes and by typed digits, on one path or on a
// whole folder. The tree's buttons and keys make, rename and delete server files and folders. A
// save into a folder that was removed on the server says why and keeps the tab's text unsaved;
// a server file's tab names the server as its connection is named, after a reload too.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;
// The window of the first journey, connected to the server: the later ones go on in it.
let page;

before(async () => {
  home = freshHome('remote');
  ({ server, userKey } = await serverWithUserKey(home));
  served = join(home, 'served');
  mkdirSync(join(served, 'docs'), { recursive: true });
  writeFileSync(join(served, 'notes.txt'), 'first line\n');
  // Inside the folder that the first journey leaves closed: what the permission journeys change.
  const docs = join(served, 'docs');
  mkdirSync(join(docs, 'site', 'assets'), { recursive: true });
  const files = {
    'run.sh': 'echo run\n',
    'old.txt': 'to be removed\n',
    'site/index.php': '<?php\n',
    'site/readme.txt': 'read me\n',
    'site/assets/app.js': 'go()\n',
  };
  for (const [name, text] of Object.entries(files)) {
    writeFileSync(join(docs, name), text);
    chmodSync(join(docs, name), 0o644);
  }
  for (const folder of ['site', 'site/assets']) chmodSync(join(docs, folder), 0o755);
  symlinkSync('../run.sh', join(docs, 'site', 'run-link'));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const tabNamed = (name) => `.tab:has(.tab__title:text-is("${name}"))`;
const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;

async function waitForFile(path, expected) {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    if (readFileSync(path, 'utf8') === expected) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(readFileSync(path, 'utf8'), expected);
}

test('a server folder opens in the tree; a file edits and saves back, and a changed file is not overwritten', async () => {
  page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.locator('.stripe__button[data-tool=connections]').click();
  await page.waitForSelector('[data-test=connections]');
  await page.getByRole('button', { name: 'New connection…' }).click();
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

  // The start folder is the tree's root, listed over SFTP: the folder first, then the file.
  await page.waitForSelector(treeRow('notes.txt'), { timeout: 60_000 });
  const names = await page.locator('[data-test=project-tree] .row__name').allTextContents();
  assert.deepEqual(names, ['served', 'docs', 'notes.txt']);
  const path = await page.locator(treeRow('notes.txt')).getAttribute('data-path');
  assert.match(path, new RegExp(`^ssh://[^/]+${served}/notes\\.txt$`));

  await page.locator(treeRow('notes.txt')).dblclick();
  await page.waitForSelector('.cm-content >> text=first line');
  // The tab names the server as the connection is named, never by the connection's id.
  assert.equal((await page.locator(`${tabNamed('notes.txt')} .tab__server`).textContent()).trim(), 'box');
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('second line');
  await page.keyboard.press('Control+s');
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond line');

  // Another program changes the file on the server; the next save is refused.
  writeFileSync(join(served, 'notes.txt'), 'changed elsewhere\n');
  const later = new Date(Date.now() + 120_000);
  utimesSync(join(served, 'notes.txt'), later, later);
  await page.keyboard.type('!');
  await page.keyboard.press('Control+s');
  const question = page.getByRole('alertdialog', { name: 'Changed on the server' });
  await question.waitFor();
  assert.match(await question.textContent(), /notes\.txt changed on the server since it was opened/);
  assert.deepEqual(await question.getByRole('button').allTextContents(), ['Cancel', 'Compare', 'Overwrite']);

  // Compare: the server's text beside the tab's; nothing is written.
  await question.getByRole('button', { name: 'Compare' }).click();
  await page.waitForSelector('.tab--active .tab__title:text-is("notes.txt (on the server) ↔ notes.txt")');
  await page.waitForSelector('[data-test=text-compare] .cm-content >> text=changed elsewhere');
  await page.waitForSelector('[data-test=text-compare] .cm-content >> text=second line!');
  assert.equal(readFileSync(join(served, 'notes.txt'), 'utf8'), 'changed elsewhere\n');

  // Back in the file's tab: Cancel leaves the server's file; Overwrite writes the tab's text.
  await page.click(`${tabNamed('notes.txt')}`);
  await page.click('.cm-content');
  await page.keyboard.press('Control+s');
  await question.waitFor();
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(served, 'notes.txt'), 'utf8'), 'changed elsewhere\n');
  await page.keyboard.press('Control+s');
  await question.getByRole('button', { name: 'Overwrite' }).click();
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond line!');
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`, { state: 'detached' });

  // The stamp of that save is the next one's: a further edit saves without a question.
  await page.keyboard.type('?');
  await page.keyboard.press('Control+s');
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond line!?');
  assert.equal(await page.getByRole('alertdialog').count(), 0);

  // Another program writes as many bytes within the same second: the stamp cannot tell, the
  // bytes do, and the save asks first.
  const before = statSync(join(served, 'notes.txt'));
  writeFileSync(join(served, 'notes.txt'), 'FIRST LINE\nSECOND LINE!?');
  utimesSync(join(served, 'notes.txt'), before.atime, before.mtime);
  await page.keyboard.type('#');
  await page.keyboard.press('Control+s');
  await question.waitFor();
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(served, 'notes.txt'), 'utf8'), 'FIRST LINE\nSECOND LINE!?');
});

test("the server tree reads its folders again on Refresh: what another program made shows and opens, what it removed goes", async () => {
  assert.ok(page, 'the first journey connected the window');
  const refresh = page.locator('[data-test=project-tree] .project__actions').getByTitle('Read the folders again');
  writeFileSync(join(served, 'leaving.txt'), 'soon removed\n');
  await refresh.click();
  await page.waitForSelector(treeRow('leaving.txt'));

  rmSync(join(served, 'leaving.txt'));
  writeFileSync(join(served, 'arrived.txt'), 'made on the server\n');
  await refresh.click();
  await page.waitForSelector(treeRow('arrived.txt'));
  await page.waitForSelector(treeRow('leaving.txt'), { state: 'detached' });
  assert.deepEqual(await page.locator('[data-test=project-tree] .row__name').allTextContents(), ['served', 'docs', 'arrived.txt', 'notes.txt']);
  await page.locator(treeRow('arrived.txt')).dblclick();
  await page.waitForSelector(tabNamed('arrived.txt'));
  await page.waitForSelector('.cm-content >> text=made on the server');
});

const dialog = '[data-test=permissions]';
const menuEntry = (label) => `.menu__item:has(> .menu__label:text-is("${label}"))`;
const modeOf = (path) => statSync(path).mode & 0o7777;
const octal = (part = 'main') => `${dialog} [data-test=perm-${part}] [data-test=perm-octal]`;
const box = (who, what, part = 'main') => `${dialog} [data-test=perm-${part}] [data-test=perm-${who}-${what}]`;

async function openPermissions(name) {
  assert.ok(page, 'the first journey connected the window');
  await page.locator(treeRow(name)).click({ button: 'right' });
  await page.click(menuEntry('Permissions…'));
  await page.getByRole('dialog', { name: `Permissions of ${name}` }).waitFor();
  await page.waitForSelector(`${dialog} [data-test=perm-loading]`, { state: 'detached' });
}

async function waitForMode(path, mode) {
  for (let i = 0; i < 600 && modeOf(path) !== mode; i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(modeOf(path).toString(8), mode.toString(8), path);
}

const letter = { read: 'r', write: 'w', execute: 'x' };
async function boxesAre(part, expected) {
  const shown = [];
  for (const who of ['owner', 'group', 'others'])
    for (const what of ['read', 'write', 'execute']) shown.push((await page.isChecked(box(who, what, part))) ? letter[what] : '-');
  assert.equal(shown.join(''), expected);
}

test("a server file's permissions are changed by boxes and by digits, and read back", async () => {
  await page.locator(treeRow('docs')).click();
  await page.waitForSelector(treeRow('run.sh'));
  const script = join(served, 'docs', 'run.sh');
  await openPermissions('run.sh');
  // The mode on the server, both ways; a file offers no walk into it.
  assert.equal(await page.inputValue(octal()), '644');
  await boxesAre('main', 'rw-r--r--');
  assert.equal(await page.locator(`${dialog} [data-test=perm-recursive]`).count(), 0);
  // A box changes the digits; typed digits change the boxes.
  await page.click(box('owner', 'execute'));
  assert.equal(await page.inputValue(octal()), '744');
  await page.fill(octal(), '750');
  await boxesAre('main', 'rwxr-x---');
  // Digits that are no mode hold Apply back until they are one again.
  await page.fill(octal(), '79');
  assert.equal(await page.locator(`${dialog} [data-test=perm-apply]`).isDisabled(), true);
  await page.fill(octal(), '750');
  await page.click(box('others', 'read'));
  assert.equal(await page.inputValue(octal()), '754');
  // Enter applies from the focused box, and the dialog closes.
  await page.keyboard.press('Enter');
  await page.waitForSelector(dialog, { state: 'detached' });
  await waitForMode(script, 0o754);

  // Opened again, it shows what the server has now; Escape leaves it as it is.
  await openPermissions('run.sh');
  assert.equal(await page.inputValue(octal()), '754');
  await page.fill(octal(), '4711');
  await boxesAre('main', 'rwx--x--x');
  // The window's shortcuts wait while the dialog is open.
  await page.keyboard.press('Control+Shift+A');
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await page.locator('.palette').count(), 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
  assert.equal(modeOf(script), 0o754);

  // Special bits are kept: typed as four digits, they reach the file.
  await openPermissions('run.sh');
  await page.fill(octal(), '4750');
  await page.keyboard.press('Enter');
  await page.waitForSelector(dialog, { state: 'detached' });
  await waitForMode(script, 0o4750);
});

test('a server folder gives one mode to its folders and another to its files, links left alone', async () => {
  const site = join(served, 'docs', 'site');
  const before = modeOf(join(served, 'docs', 'run.sh'));
  await openPermissions('site');
  assert.equal(await page.inputValue(octal()), '755');
  assert.equal(await page.locator(`${dialog} [data-test=perm-files]`).count(), 0);
  await page.check(`${dialog} [data-test=perm-recursive]`);
  // The files start from the folder's mode without execute.
  assert.equal(await page.inputValue(octal('files')), '644');
  await page.fill(octal(), '750');
  await page.click(box('group', 'read', 'files'));
  await boxesAre('files', 'rw----r--');
  await page.fill(octal('files'), '640');
  await page.click(`${dialog} [data-test=perm-apply]`);
  await page.waitForSelector(dialog, { state: 'detached' });
  // The folder, its subfolder and three files: five paths; the link is not one of them.
  await page.waitForSelector('[data-test=toast] >> text=Permissions of site: 5 items changed.');
  for (const folder of ['', 'assets']) assert.equal(modeOf(join(site, folder)).toString(8), '750', folder || 'site');
  for (const file of ['index.php', 'readme.txt', 'assets/app.js']) assert.equal(modeOf(join(site, file)).toString(8), '640', file);
  assert.equal(modeOf(join(served, 'docs', 'run.sh')), before);
});

test('a change the server refuses is shown in the dialog, which stays open', async () => {
  const gone = join(served, 'docs', 'old.txt');
  await openPermissions('old.txt');
  assert.equal(await page.inputValue(octal()), '644');
  rmSync(gone);
  await page.fill(octal(), '600');
  await page.keyboard.press('Enter');
  const error = page.locator(`${dialog} [data-test=perm-error]`);
  await error.waitFor();
  assert.match(await error.textContent(), /^Could not change the permissions of old\.txt: .+/);
  assert.equal(await page.inputValue(octal()), '600');
  await page.click(`${dialog} [data-test=perm-cancel]`);
  await page.waitForSelector(dialog, { state: 'detached' });

  // A path that is already gone when the dialog opens says so, and there is nothing to apply.
  await page.locator(treeRow('old.txt')).click({ button: 'right' });
  await page.click(menuEntry('Permissions…'));
  const unread = page.locator(`${dialog} [data-test=perm-error]`);
  await unread.waitFor();
  assert.match(await unread.textContent(), /^Could not read the permissions: .+/);
  assert.equal(await page.locator(`${dialog} [data-test=perm-apply]`).isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
});

async function waitForPath(path, present) {
  for (let i = 0; i < 600 && existsSync(path) !== present; i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(existsSync(path), present, path);
}

test("the tree's buttons and keys make, rename and delete files and folders on the server", async () => {
  assert.ok(page, 'the first journey connected the window');
  const docs = join(served, 'docs');
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // A file selected: the new items go into its folder.
  await page.locator(treeRow('run.sh')).click();
  await page.click('[data-test=tree-new-folder]');
  await page.fill('.dialog__input', 'made');
  await page.keyboard.press('Enter');
  await page.waitForSelector(treeRow('made'));
  await waitForPath(join(docs, 'made'), true);
  assert.ok(statSync(join(docs, 'made')).isDirectory());
  assert.match(await page.locator(treeRow('made')).getAttribute('data-path'), new RegExp(`^ssh://[^/]+${docs}/made$`));

  // The new folder is selected: the new file goes into it and opens in a tab.
  await page.click('[data-test=tree-new-file]');
  await page.fill('.dialog__input', 'fresh.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector(treeRow('fresh.txt'));
  await page.waitForSelector(tabNamed('fresh.txt'));
  await waitForPath(join(docs, 'made', 'fresh.txt'), true);
  assert.equal(readFileSync(join(docs, 'made', 'fresh.txt'), 'utf8'), '');

  // F2 renames on the server; the open tab follows the file.
  await page.locator(treeRow('fresh.txt')).click();
  await page.keyboard.press('F2');
  await page.fill('.dialog__input', 'renamed.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector(treeRow('renamed.txt'));
  await waitForPath(join(docs, 'made', 'renamed.txt'), true);
  assert.equal(existsSync(join(docs, 'made', 'fresh.txt')), false);
  await page.waitForSelector(tabNamed('renamed.txt'));
  assert.equal(await page.locator(tabNamed('fresh.txt')).count(), 0);

  // A name that is taken on the server is refused with that reason; nothing is replaced.
  writeFileSync(join(docs, 'made', 'taken.txt'), 'theirs');
  await page.locator(treeRow('renamed.txt')).click();
  await page.keyboard.press('F2');
  await page.fill('.dialog__input', 'taken.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.toast:has-text("${join(docs, 'made', 'taken.txt')} already exists on the server.")`);
  assert.equal(readFileSync(join(docs, 'made', 'taken.txt'), 'utf8'), 'theirs');
  assert.ok(existsSync(join(docs, 'made', 'renamed.txt')));

  // Delete asks, then removes from the server, which has no trash.
  const remove = page.locator('.dialog__buttons button', { hasText: 'Delete from the server' });
  await page.locator(treeRow('renamed.txt')).click();
  await page.keyboard.press('Delete');
  await remove.waitFor();
  assert.equal(await page.locator('.dialog__title').textContent(), 'Delete from the server?');
  assert.match(await page.locator('.dialog__message').textContent(), /^renamed\.txt will be deleted from the server\. Servers have no trash/);
  await remove.click();
  await page.waitForSelector(treeRow('renamed.txt'), { state: 'detached' });
  await waitForPath(join(docs, 'made', 'renamed.txt'), false);

  // A folder is refused a taken name too, and the folder there keeps what it holds.
  mkdirSync(join(docs, 'other'));
  writeFileSync(join(docs, 'other', 'inside.txt'), 'inside');
  await page.locator(treeRow('made')).click();
  await page.keyboard.press('F2');
  await page.fill('.dialog__input', 'other');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.toast:has-text("${join(docs, 'other')} already exists on the server.")`);
  assert.equal(readFileSync(join(docs, 'other', 'inside.txt'), 'utf8'), 'inside');
  assert.ok(existsSync(join(docs, 'made', 'taken.txt')));
  rmSync(join(docs, 'other'), { recursive: true });

  // Cancel leaves the folder; the second Delete removes it.
  await page.locator(treeRow('made')).click();
  await page.keyboard.press('Delete');
  await page.locator('.dialog__buttons button', { hasText: 'Cancel' }).click();
  await page.waitForSelector('.dialog__buttons', { state: 'detached' });
  assert.ok(existsSync(join(docs, 'made')));
  // The keys go to the tree again once the dialog has handed the focus back.
  await page.waitForFunction(() => document.activeElement?.closest('[data-test=project-tree]'));
  await page.keyboard.press('Delete');
  await remove.waitFor();
  await remove.click();
  await page.waitForSelector(treeRow('made'), { state: 'detached' });
  await waitForPath(join(docs, 'made'), false);
  assert.ok(existsSync(join(docs, 'run.sh')));
  assert.deepEqual(errors, []);
});

test('links are marked in the tree, a dangling one says so when opened, and a folder that cannot be listed says why until Refresh lists it', async () => {
  assert.ok(page, 'the first journey connected the window');
  const docs = join(served, 'docs');
  symlinkSync(join(docs, 'nowhere.txt'), join(docs, 'dangling.txt'));
  mkdirSync(join(docs, 'soon-gone'));
  await page.getByTitle('Read the folders again').click();
  await page.waitForSelector(treeRow('dangling.txt'));
  await page.waitForSelector(`${treeRow('dangling.txt')} [data-test=tree-link]`);
  assert.equal(await page.locator(`${treeRow('run.sh')} [data-test=tree-link]`).count(), 0);

  await page.locator(treeRow('dangling.txt')).dblclick();
  const said = page.locator('.toast:has-text("the link points to nothing")');
  await said.waitFor();
  assert.equal(await said.count(), 1, 'one toast for one double click');

  // The folder goes on the server before it is opened here: its error shows in its place.
  rmSync(join(docs, 'soon-gone'), { recursive: true });
  await page.locator(treeRow('soon-gone')).click();
  const error = page.locator('[data-test=tree-error]');
  await error.waitFor();
  assert.ok((await error.textContent()).trim().length > 0);

  // Back on the server: Refresh lists the folder again, and its error goes.
  mkdirSync(join(docs, 'soon-gone'));
  writeFileSync(join(docs, 'soon-gone', 'back.txt'), 'back\n');
  await page.getByTitle('Read the folders again').click();
  await page.waitForSelector(treeRow('back.txt'), { timeout: 60_000 });
  await error.waitFor({ state: 'detached' });
});

test("a save into a server folder that was removed meanwhile says why and keeps the tab's text unsaved", async () => {
  assert.ok(page, 'the first journey connected the window');
  mkdirSync(join(served, 'drafts'));
  writeFileSync(join(served, 'drafts', 'plan.txt'), 'plan\n');
  await page.getByTitle('Read the folders again').click();
  await page.locator(treeRow('drafts')).click();
  await page.locator(treeRow('plan.txt')).dblclick();
  await page.waitForSelector('.cm-content >> text=plan');
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('keep this');

  // Another program removes the folder on the server; the save fails and says so.
  rmSync(join(served, 'drafts'), { recursive: true });
  await page.keyboard.press('Control+s');
  const said = page.locator('.toast:has-text("Could not save plan.txt")');
  await said.waitFor();
  assert.equal(await said.textContent(), `Could not save plan.txt: sftp: the folder ${join(served, 'drafts')} does not exist`);
  assert.ok(!existsSync(join(served, 'drafts')), 'nothing is made on the server');
  // The tab still holds the text and still counts as unsaved.
  await page.waitForSelector(`${tabNamed('plan.txt')} [data-test=tab-dirty]`);
  await page.waitForSelector('.cm-content >> text=keep this');

  // Once the folder is back, the same tab saves what was typed.
  mkdirSync(join(served, 'drafts'));
  await page.click('.cm-content');
  await page.keyboard.press('Control+s');
  await waitForPath(join(served, 'drafts', 'plan.txt'), true);
  await waitForFile(join(served, 'drafts', 'plan.txt'), 'plan\nkeep this');
  await page.waitForSelector(`${tabNamed('plan.txt')} [data-test=tab-dirty]`, { state: 'detached' });
});

test("a server file's tab names the server as its connection is named, in its badge and its tooltip, after a reload too", async () => {
  assert.ok(page, 'the first journey connected the window');
  const place = `${served}/notes.txt`;
  await page.locator(treeRow('notes.txt')).dblclick();
  const tab = page.locator(tabNamed('notes.txt'));
  await tab.waitFor();
  const named = async () => {
    assert.equal(await tab.getAttribute('title'), `box: ${place}`);
    const badge = tab.locator('.tab__server');
    assert.equal((await badge.textContent()).trim(), 'box');
    assert.match(await badge.getAttribute('title'), /^(Remote file on|Not connected to) box$/);
  };
  await named();
  assert.equal(await tab.locator('.tab__server').getAttribute('title'), 'Remote file on box');
  // The status bar's place starts with the same name.
  await page.waitForFunction(
    () => document.querySelector('[data-test=status-bar] .status__piece')?.textContent === 'box',
    null,
    { timeout: 60_000 },
  );

  // The window comes back with the tab, which still names its server.
  await page.reload();
  await windowRestored(page);
  await tab.waitFor({ timeout: 60_000 });
  await named();
});
