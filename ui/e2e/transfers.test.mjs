// Copying a folder to a server as a person does it, in Debian's Chromium against the real back
// end and a real sshd on a loopback port: a local folder is dragged onto the server folder in
// the project tree, its card shows the progress, the copy is cancelled half way, resumed, and
// everything arrives; the tree's menu downloads a server file into a local folder. A copy cut
// off by a lost connection keeps its partial file, and Resume goes on from it; after a lost
// connection a copy onto an existing name still asks first; a copy that waited its turn asks
// about what was made at the destination meanwhile, and a resumed copy asks about what was made
// there while it was stopped; under a low speed limit Cancel still ends the copy at once.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, openSync, closeSync, readdirSync, readFileSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, freshHome, launchBrowser, openProject, pickFolder, removeHome, startBackend } from './support.mjs';
import { serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;
let project;
let page;
const contents = {};
const big = randomBytes(3 << 20);
const slow = randomBytes(1 << 20);

before(async () => {
  home = freshHome('transfers');
  // These transfers meet sshd's internal SFTP server; the other server journeys the external program.
  ({ server, userKey } = await serverWithUserKey(home, { sftp: 'internal' }));
  served = join(home, 'served');
  mkdirSync(served, { recursive: true });
  writeFileSync(join(served, 'remote.txt'), 'from the server\n');
  project = join(home, 'project');
  mkdirSync(join(project, 'site', 'assets'), { recursive: true });
  for (const name of ['a.bin', 'b.bin', 'assets/c.bin', 'assets/d.bin']) {
    contents[name] = randomBytes(1 << 20);
    writeFileSync(join(project, 'site', name), contents[name]);
  }
  mkdirSync(join(project, 'inbox'));
  mkdirSync(join(project, 'big'));
  writeFileSync(join(project, 'big', 'one.bin'), big);
  mkdirSync(join(project, 'slow'));
  writeFileSync(join(project, 'slow', 'one.bin'), slow);
  mkdirSync(join(project, 'first'));
  writeFileSync(join(project, 'first', 'one.bin'), randomBytes(2 << 20));
  mkdirSync(join(project, 'later'));
  writeFileSync(join(project, 'later', 'note.txt'), 'from this computer\n');
  mkdirSync(join(home, 'outbox'));
  writeFileSync(join(home, 'outbox', 'one.bin'), randomBytes(2 << 20));
  writeFileSync(join(home, 'outbox', 'two.bin'), 'from this computer\n');
  // Slow enough to watch and to stop half way: about a second per file.
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), '{\n  "ssh_transfer_limit_kbps": 1000\n}\n');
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
const treeRow = (name) => `[data-test=project-tree] .row:has(> .row__name:text-is("${name}"))`;
const card = '[data-test=transfer-card]';

async function box(page, selector) {
  const found = await page.locator(selector).first().boundingBox();
  assert.ok(found, `${selector} is on the page`);
  return found;
}

function temporaryFiles(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { recursive: true }).filter((name) => String(name).endsWith('.uvo-code-tmp'));
}

test('a folder dragged onto a server folder copies with progress, cancels, resumes and arrives whole', async () => {
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'site/');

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
  await page.waitForSelector(treeRow('remote.txt'), { timeout: 60_000 });

  // Drag the local folder onto the server folder.
  await dragOntoServed('site');

  // The card shows the copy going on, then the user stops it.
  await page.waitForSelector(`${card}[data-state=running]`);
  await page.waitForFunction(
    (selector) => Number(document.querySelector(`${selector} [role=progressbar]`)?.getAttribute('aria-valuenow')) >= 20,
    card,
    { timeout: 60_000 },
  );
  assert.match(await page.locator(`${card} [data-test=transfer-counts]`).textContent(), /of 4 files/);
  await page.locator(card).getByRole('button', { name: 'Cancel' }).click();
  await page.waitForSelector(`${card}[data-state=cancelled]`, { timeout: 60_000 });
  const arrived = ['a.bin', 'b.bin', 'assets/c.bin', 'assets/d.bin'].filter((name) => existsSync(join(served, 'site', name)));
  assert.ok(arrived.length < 4, `the copy stopped before the end (${arrived})`);
  assert.deepEqual(temporaryFiles(join(served, 'site')), []);

  // Resume: the same job runs again and everything arrives.
  await page.locator(card).getByRole('button', { name: 'Resume' }).click();
  await page.waitForSelector(`${card}[data-state=done]`, { timeout: 60_000 });
  for (const [name, bytes] of Object.entries(contents)) assert.ok(readFileSync(join(served, 'site', name)).equals(bytes), name);
  assert.deepEqual(temporaryFiles(join(served, 'site')), []);
  // The tree reads the server folder again and shows the new folder.
  await page.waitForSelector(`[data-test=project-tree] .row[data-path^="ssh://"][data-path$="${served}/site"]`, { timeout: 60_000 });

  // The tree's menu downloads a server file into a local folder.
  await page.locator(treeRow('remote.txt')).click({ button: 'right' });
  await page.locator('.menu__item:has(> .menu__label:text-is("Download to…"))').click();
  await pickFolder(page, join(project, 'inbox'));
  // A copy of its own on a connection the earlier copies used: a loaded machine takes its time.
  await eventually(() => existsSync(join(project, 'inbox', 'remote.txt')));
  assert.equal(readFileSync(join(project, 'inbox', 'remote.txt'), 'utf8'), 'from the server\n');
});

async function sleep(ms) {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// The size of a file, or -1 while it is not there.
function sizeOf(path) {
  try {
    return statSync(path).size;
  } catch {
    return -1;
  }
}

async function dragOntoServed(name) {
  const start = await box(page, treeRow(name));
  const end = await box(page, treeRow('served'));
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(end.x + 40, end.y + end.height / 2, { steps: 12 });
  await page.waitForSelector('.drag-ghost .drag-ghost__hint:text-is("Send to served on the server")');
  await page.mouse.up();
}

test('a copy cut off by a lost connection keeps its partial file, and Resume goes on from it', async () => {
  const partial = join(served, 'big', '.one.bin.uvo-code-tmp');
  await dragOntoServed('big');
  const bigCard = `${card}[aria-label="Sending big to served"]`;
  await page.waitForSelector(`${bigCard}[data-state=running]`);
  // Half a megabyte in (about half a second at the limit), the server goes away.
  for (let i = 0; i < 3000 && sizeOf(partial) < 512 * 1024; i++) await sleep(20);
  assert.ok(sizeOf(partial) >= 512 * 1024, 'the copy got under way');
  assert.ok(server.dropConnections() > 0, 'the connection was dropped');
  await page.waitForSelector(`${bigCard}[data-state=failed]`, { timeout: 60_000 });
  const kept = sizeOf(partial);
  assert.ok(kept > 128 * 1024 && kept < big.length, `the partial file stays on the server (${kept} bytes)`);
  assert.ok(!existsSync(join(served, 'big', 'one.bin')));
  // A mark in the kept part, before the 64 KiB its end is checked by: only a copy that goes on
  // from the kept part brings it along; one that started over would write the original byte.
  const mark = big[0] ^ 0xff;
  const fd = openSync(partial, 'r+');
  writeSync(fd, Buffer.from([mark]), 0, 1, 0);
  closeSync(fd);

  await page.locator(bigCard).getByRole('button', { name: 'Resume' }).click();
  await page.waitForSelector(`${bigCard}:is([data-state=done],[data-state=failed])`, { timeout: 60_000 });
  assert.equal(await page.locator(bigCard).getAttribute('data-state'), 'done', await page.locator(bigCard).textContent());
  const arrived = readFileSync(join(served, 'big', 'one.bin'));
  assert.equal(arrived.length, big.length);
  assert.equal(arrived[0], mark, 'the copy went on from the kept partial file');
  assert.ok(arrived.subarray(1).equals(big.subarray(1)), 'everything after the mark is the original');
  assert.ok(!existsSync(partial));
});

test('after the connection is lost, a copy onto an existing name still asks first and replaces nothing', async () => {
  const there = join(served, 'big', 'one.bin');
  writeFileSync(there, "the server's own\n");
  assert.ok(server.dropConnections() > 0, 'the connection was dropped');
  await dragOntoServed('big');
  // The check connects again and finds the name, or says it could not look: never "nothing there".
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  const refused = page.locator(`${card}[data-state=failed]:has-text("Nothing was copied")`);
  await question.or(refused).first().waitFor({ timeout: 60_000 });
  if (await question.isVisible()) await question.getByRole('button', { name: 'Cancel' }).click();
  await sleep(500);
  assert.equal(readFileSync(there, 'utf8'), "the server's own\n");
  assert.equal(await page.locator(`${card}[aria-label="Sending big to served"][data-state=running]`).count(), 0);
});

test('a copy that waited its turn asks about what was made at the destination meanwhile', async () => {
  await dragOntoServed('first');
  const firstCard = `${card}[aria-label="Sending first to served"]`;
  await page.waitForSelector(`${firstCard}[data-state=running]`);
  await dragOntoServed('later');
  const laterCard = `${card}[aria-label="Sending later to served"]`;
  await page.waitForSelector(`${laterCard}[data-state=queued]`);
  // Made on the server by someone else while the copy waited.
  mkdirSync(join(served, 'later'));
  writeFileSync(join(served, 'later', 'note.txt'), "the server's own\n");
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  await question.waitFor({ timeout: 60_000 });
  assert.match(await question.textContent(), /later already exists at the destination\./);
  assert.equal(await page.locator(`${firstCard}[data-state=done]`).count(), 1, 'asked once the copy before it had ended');
  await question.getByRole('button', { name: 'Cancel' }).click();
  await page.locator(laterCard).waitFor({ state: 'detached' });
  await sleep(500);
  assert.equal(readFileSync(join(served, 'later', 'note.txt'), 'utf8'), "the server's own\n");
});

test('a resumed copy asks about what was made at the destination while it was stopped, not about its own part', async () => {
  await page.locator(treeRow('served')).click({ button: 'right' });
  await page.click('[data-test=context-menu] >> text=Upload files…');
  await page.waitForSelector('.picker__title >> text=Files to upload');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', join(home, 'outbox'));
  await page.press('[data-test=picker-path]', 'Enter');
  await page.click('[data-test=picker-list] >> text=one.bin');
  await page.click('[data-test=picker-list] >> text=two.bin');
  await page.click('[data-test=picker-choose]');
  const twoCard = `${card}[aria-label="Sending 2 items to served"]`;
  await page.waitForSelector(`${twoCard}[data-state=running]`);
  const partial = join(served, '.one.bin.uvo-code-tmp');
  for (let i = 0; i < 3000 && sizeOf(partial) < 256 * 1024; i++) await sleep(20);
  assert.ok(sizeOf(partial) >= 256 * 1024, 'the copy got under way');
  assert.ok(server.dropConnections() > 0, 'the connection was dropped');
  await page.waitForSelector(`${twoCard}[data-state=failed]`, { timeout: 60_000 });
  assert.ok(!existsSync(join(served, 'two.bin')));
  // Made on the server while the copy was stopped.
  writeFileSync(join(served, 'two.bin'), "the server's own\n");

  await page.locator(twoCard).getByRole('button', { name: 'Resume' }).click();
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  await question.waitFor({ timeout: 60_000 });
  // Only the new one: the copy's own partial file is not asked about.
  const asked = await question.textContent();
  assert.match(asked, /two\.bin already exists at the destination\./);
  assert.doesNotMatch(asked, /one\.bin/);
  await question.getByRole('button', { name: 'Skip them' }).click();
  await page.waitForSelector(`${twoCard}[data-state=done]`, { timeout: 60_000 });
  assert.equal(readFileSync(join(served, 'two.bin'), 'utf8'), "the server's own\n");
  assert.equal(sizeOf(join(served, 'one.bin')), 2 << 20);
});

test('under a low speed limit Cancel ends the copy at once, not after the limit\'s wait', async () => {
  // 8 KB/s: the first piece of 256 KiB owes the limit half a minute.
  await page.click('.titlebar__tools .tb-button[title="Settings…"]');
  await page.waitForSelector('.settings');
  await page.getByLabel('Search settings').fill('speed');
  const field = page.getByLabel('Copy speed limit', { exact: true });
  await field.fill('8');
  await field.press('Enter');
  await page.waitForSelector('.settings__state >> text=1 unsaved change');
  await page.click('.settings .btn--primary');
  await page.waitForSelector('.settings', { state: 'detached' });

  const partial = join(served, 'slow', '.one.bin.uvo-code-tmp');
  await dragOntoServed('slow');
  const slowCard = `${card}[aria-label="Sending slow to served"]`;
  await page.waitForSelector(`${slowCard}[data-state=running]`);
  for (let i = 0; i < 3000 && sizeOf(partial) < 256 * 1024; i++) await sleep(20);
  assert.equal(sizeOf(partial), 256 * 1024, 'the first piece is on the server and the limit holds the rest');
  await page.locator(slowCard).getByRole('button', { name: 'Cancel' }).click();
  await page.waitForSelector(`${slowCard}[data-state=cancelled]`, { timeout: 60_000 });
  assert.ok(!existsSync(partial), 'the cancelled copy took its partial file away');
  assert.ok(!existsSync(join(served, 'slow', 'one.bin')));
});
