// Huge logs on a server as a person works with them, in Debian's Chromium against the real back
// end and a real sshd on a loopback port. A log past 2 GiB (sparse: text at both ends, a hole
// between, so it costs no disk until it is saved) opens from the project tree in the large-file
// view; the helper program indexes and searches it on the server (the status bar says so), a line
// typed near its end is saved with Ctrl+S, and the server's file holds exactly that edit; "Replace
// all" rewrites a huge server file through the helper. A connection whose helper switch is off
// reads its huge files over SFTP and saves an edit there; a read-only connection neither edits
// nor saves its files, large or ordinary.

import assert from 'node:assert/strict';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { serverWithUserKey, showConnections } from './sshd.mjs';

const LINES = 60_000;
const NEEDLES = [100, 30_000];
const lineText = (n) => `row ${String(n).padStart(6, '0')} ${NEEDLES.includes(n) ? 'needle' : 'hay'} ${'z'.repeat(40)}`;
const HUGE = 2 ** 31 + 2 ** 20;
// The hole's zeros end the head's last line; the tail's lines follow it.
const TAIL = '\nrow tail 1 hay\nrow tail 2 needle at the end\nrow tail 3 hay\n';
const TAIL_LINE = LINES + 2;
const TYPED = 'typed on the server';

let home;
let backend;
let address;
let context;
let page;
let server;
let userKey;
let served;
let head;

// A log of about 3.6 MB: numbered rows, "needle" in two of them.
function writeLog(path) {
  const fd = openSync(path, 'w');
  for (let n = 0; n < LINES; n += 10_000) {
    const chunk = [];
    for (let k = n; k < n + 10_000; k++) chunk.push(lineText(k) + '\n');
    writeSync(fd, chunk.join(''));
  }
  closeSync(fd);
}

before(async () => {
  home = freshHome('remote-large');
  ({ server, userKey } = await serverWithUserKey(home));
  served = join(home, 'served');
  for (const folder of ['huge', 'plain', 'guarded', 'swap']) mkdirSync(join(served, folder), { recursive: true });

  writeLog(join(served, 'huge', 'server.log'));
  head = readFileSync(join(served, 'huge', 'server.log'));
  const fd = openSync(join(served, 'huge', 'server.log'), 'r+');
  writeSync(fd, TAIL, HUGE - TAIL.length);
  closeSync(fd);
  assert.equal(statSync(join(served, 'huge', 'server.log')).size, HUGE);

  writeLog(join(served, 'plain', 'sftp.log'));
  writeLog(join(served, 'swap', 'swap.log'));
  writeLog(join(served, 'guarded', 'guarded.log'));
  writeFileSync(join(served, 'guarded', 'notes.txt'), 'keep me\n');
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  // A lowered limit makes the few-MiB logs "large" too.
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ large_file_threshold_mb: 1 }));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;
const lineRow = (n) => `[data-test=large-rows] .line[data-line="${n}"]`;
const status = (text) => `.status__item:text-is("${text}")`;

// A new connection through the dialog, its start folder opened in the project tree.
async function connect(name, folder, { readOnly = false, agent = true } = {}) {
  await showConnections(page);
  // The panel's "New" button, there with or without saved connections.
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
  await form.getByRole('checkbox', { name: /^Read-only/ }).setChecked(readOnly);
  await form.getByRole('checkbox', { name: /^Agent for huge files/ }).setChecked(agent);
  await form.getByRole('button', { name: 'Save and connect' }).click();
  await form.waitFor({ state: 'detached' });
}

// Bytes of a file at an offset, read without taking the whole file into memory.
function bytesAt(path, offset, length) {
  const fd = openSync(path, 'r');
  try {
    const buffer = Buffer.alloc(length);
    const got = readSync(fd, buffer, 0, length, offset);
    return buffer.subarray(0, got);
  } finally {
    closeSync(fd);
  }
}

async function waitFor(check, what, ms = 240_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.ok(check(), what);
}

test('a server log past 2 GiB opens, is searched on the server, edited near its end and saved by the helper', async () => {
  const file = join(served, 'huge', 'server.log');
  await connect('box', join(served, 'huge'));
  await page.waitForSelector(treeRow('server.log'), { timeout: 60_000 });
  await page.locator(treeRow('server.log')).dblclick();
  await page.waitForSelector(`${lineRow(0)} .text >> text=${lineText(0)}`, { timeout: 60_000 });
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 120_000 });
  // Served by the helper, not by SFTP reads of 2 GiB.
  await page.waitForSelector(status('On the server'));

  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+f');
  await page.fill('[data-test=large-search-input]', 'needle');
  await page.waitForSelector('[data-test=large-search-results] >> text="1 of 3"', { timeout: 120_000 });
  await page.waitForSelector(`${lineRow(NEEDLES[0])} .match.current`);
  await page.press('[data-test=large-search-input]', 'Enter');
  await page.waitForSelector('[data-test=large-search-results] >> text="2 of 3"');
  await page.press('[data-test=large-search-input]', 'Enter');
  await page.waitForSelector('[data-test=large-search-results] >> text="3 of 3"', { timeout: 60_000 });
  await page.waitForSelector(`${lineRow(TAIL_LINE)} .match.current`, { timeout: 60_000 });
  await page.press('[data-test=large-search-input]', 'Escape');

  await page.focus('[data-test=large-input]');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type(TYPED);
  await page.waitForSelector(`${lineRow(TAIL_LINE + 1)} .text >> text="${TYPED}"`);
  await page.keyboard.press('Control+s');
  const size = HUGE + TYPED.length + 1;
  await waitFor(() => statSync(file).size === size, 'the server file was not saved');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached', timeout: 120_000 });
  await page.waitForSelector(status('On the server'));

  // Exactly the edit: the head as it was, zeros where the hole was, the tail with the new line.
  assert.ok(bytesAt(file, 0, head.length).equals(head), 'the head changed');
  for (const at of [head.length, 2 ** 30, 2 ** 31 - 4096, HUGE - TAIL.length - 4096]) {
    const zeros = bytesAt(file, at, 4096);
    assert.equal(zeros.length, 4096);
    assert.ok(zeros.every((byte) => byte === 0), `bytes at ${at} are not the hole's zeros`);
  }
  const tail = TAIL.replace('needle at the end\n', `needle at the end\n${TYPED}\n`);
  assert.equal(bytesAt(file, size - tail.length, tail.length + 10).toString('latin1'), tail);
});

test('"Replace all" in a huge server file is done by the helper, and the server file holds exactly the replacements', async () => {
  const file = join(served, 'swap', 'swap.log');
  const original = readFileSync(file, 'latin1');
  await connect('swap box', join(served, 'swap'));
  await page.waitForSelector(treeRow('swap.log'), { timeout: 60_000 });
  await page.locator(treeRow('swap.log')).dblclick();
  await page.waitForSelector(`${lineRow(0)} .text >> text=${lineText(0)}`, { timeout: 60_000 });
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 120_000 });
  await page.waitForSelector(status('On the server'));

  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+f');
  await page.fill('[data-test=large-search-input]', 'needle');
  await page.waitForSelector('[data-test=large-search-results] >> text="1 of 2"', { timeout: 120_000 });
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('Replace all (large file)');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=Replace all (large file)');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog__input');
  await page.fill('.dialog__input', 'PIN');
  await page.click('.dialog__buttons button:text-is("Replace all")');
  await page.waitForSelector('.toast >> text=2 replaced in swap.log.', { timeout: 120_000 });

  // Only the two matches changed, byte for byte.
  assert.equal(readFileSync(file, 'latin1'), original.replaceAll(' needle ', ' PIN '));
  await page.waitForSelector(`${lineRow(NEEDLES[0])} .text >> text=${lineText(NEEDLES[0]).replace('needle', 'PIN')}`, { timeout: 60_000 });
  await page.waitForSelector(status('On the server'));
});

test('a connection whose helper switch is off reads its huge files over SFTP, and saves an edit there', async () => {
  const file = join(served, 'plain', 'sftp.log');
  const original = readFileSync(file, 'latin1');
  await connect('plain box', join(served, 'plain'), { agent: false });
  await page.waitForSelector(treeRow('sftp.log'), { timeout: 60_000 });
  await page.locator(treeRow('sftp.log')).dblclick();
  await page.waitForSelector(`${lineRow(0)} .text >> text=${lineText(0)}`, { timeout: 60_000 });
  await page.waitForSelector(status('Over the connection'));
  assert.equal(await page.locator(status('On the server')).count(), 0);
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 120_000 });

  // A few characters at the end of the first line, saved with Ctrl+S over the connection.
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('End');
  await page.keyboard.type(' sftp');
  await page.waitForSelector(`${lineRow(0)} .text >> text="${lineText(0)} sftp"`);
  await page.keyboard.press('Control+s');
  const edited = original.replace(`${lineText(0)}\n`, `${lineText(0)} sftp\n`);
  await waitFor(() => statSync(file).size === edited.length, 'the server file was not saved', 120_000);
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached', timeout: 120_000 });
  assert.equal(readFileSync(file, 'latin1'), edited);
  await page.waitForSelector(status('Over the connection'));
});

test('a read-only connection neither edits nor saves its large and ordinary files', async () => {
  const large = join(served, 'guarded', 'guarded.log');
  const notes = join(served, 'guarded', 'notes.txt');
  const before = { large: statSync(large).mtimeMs, notes: statSync(notes).mtimeMs };
  await connect('guarded box', join(served, 'guarded'), { readOnly: true });
  await page.waitForSelector(treeRow('guarded.log'), { timeout: 60_000 });
  await page.locator(treeRow('guarded.log')).dblclick();
  await page.waitForSelector(`${lineRow(0)} .text >> text=${lineText(0)}`, { timeout: 60_000 });
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 60_000 });
  await page.waitForSelector('.notice:text-is("Read only")');
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('End');
  await page.keyboard.type('not on a guarded server');
  await page.keyboard.press('Control+s');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal(await page.locator(`${lineRow(0)} .text >> text=not on a guarded server`).count(), 0);
  assert.equal(await page.locator('.tab [data-test=tab-dirty]').count(), 0);

  await page.locator(treeRow('notes.txt')).dblclick();
  const editor = page.locator('.cm-content');
  await page.waitForSelector('.cm-content >> text=keep me');
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('not here either');
  await page.keyboard.press('Control+s');
  // Give a save that should not happen time to reach the server.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(await page.locator('.cm-content >> text=not here either').count(), 0);
  assert.equal(readFileSync(notes, 'utf8'), 'keep me\n');
  assert.equal(statSync(notes).mtimeMs, before.notes);
  assert.equal(statSync(large).mtimeMs, before.large);

  // Nor does the tree create or delete anything there.
  const refused = '.toast >> text=the connection is read-only, so nothing is written on its server';
  await page.locator(treeRow('notes.txt')).click();
  await page.click('[data-test=tree-new-file]');
  await page.fill('.dialog__input', 'fresh.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector(refused);
  assert.equal(existsSync(join(served, 'guarded', 'fresh.txt')), false);
  await page.locator(treeRow('notes.txt')).click();
  await page.keyboard.press('Delete');
  // Refused at once, without a question that would suggest otherwise.
  await page.waitForTimeout(300);
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  await page.waitForSelector(refused);
  assert.equal(readFileSync(notes, 'utf8'), 'keep me\n');

  // An upload onto it is refused too, and nothing reaches the server.
  const outbox = join(home, 'outbox');
  mkdirSync(outbox, { recursive: true });
  writeFileSync(join(outbox, 'sent.txt'), 'sent\n');
  await page.locator('[data-test=project-tree] .row[data-path$="/guarded"]').click({ button: 'right' });
  await page.click('[data-test=context-menu] >> text=Upload files…');
  await page.waitForSelector('.picker__title >> text=Files to upload');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', outbox);
  await page.press('[data-test=picker-path]', 'Enter');
  await page.click('[data-test=picker-list] >> text=sent.txt');
  await page.click('[data-test=picker-choose]');
  await page.waitForSelector(refused);
  // A refused upload shows no card; one that went would have arrived by now.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(existsSync(join(served, 'guarded', 'sent.txt')), false);
  assert.equal(await page.locator('[data-test=transfer-card]').count(), 0);
});
