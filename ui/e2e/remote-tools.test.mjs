// Find in files, folder compare and git on a server project, in Debian's Chromium against the
// real back end and a real sshd on a loopback port: the server folder is added through the
// connections panel beside a local folder, then searched from the find panel, compared with the
// local folder from the tree's menu, and its repository's changes committed from the git panel; a
// repository of another user is trusted, a second server without git is named so, and a compare
// with it is stopped while that server lists its folder. Folders of the two servers are compared
// with each other, and the second server, which has no grep either, is searched by walking its
// files over SFTP; FIFOs on both are left alone. A third server, whose commands are refused what
// permission bits refuse, is searched and says which of its files it could not read.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, menuEntry, removeHome, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, knowHosts, makeKey, startSshd } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let gitless;
let sealed;
let userKey;
let served;
let local;

const git = (...args) => execFileSync('git', ['-C', served, ...args], { encoding: 'utf8' });
// While this file is there, the second server's find waits after a compare's listing.
const findHeld = () => join(home, 'find-held');

function write(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  home = freshHome('remote-tools');
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  userKey = makeKey(join(ssh, 'id_ed25519'), 'e2e-user');
  // The account's global git configuration on the server is a file of the test, so trusting a
  // folder there never touches this machine's own.
  const serverConfig = [`SetEnv GIT_CONFIG_GLOBAL=${join(home, 'server-gitconfig')}`];
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [userKey.publicKey], config: serverConfig });
  // A second server whose commands find no git, grep or ripgrep program on their search path, and whose
  // find, after a compare's listing, waits while the test holds it, so that the compare can be
  // stopped while the server is still at it.
  const noGitBin = join(home, 'no-git-bin');
  mkdirSync(noGitBin);
  for (const name of readdirSync('/usr/bin')) if (!['git', 'grep', 'rg', 'find'].includes(name)) symlinkSync(join('/usr/bin', name), join(noGitBin, name));
  writeFileSync(join(noGitBin, 'find'), `#!/bin/sh\ncase "$*" in *-printf*) /usr/bin/find "$@"; s=$?; while [ -e ${findHeld()} ]; do sleep 0.1; done; exit $s;; esac\nexec /usr/bin/find "$@"\n`, { mode: 0o755 });
  gitless = await startSshd(join(home, 'sshd-gitless'), { authorizedKeys: [userKey.publicKey], config: [`SetEnv PATH=${noGitBin}`] });
  // The journeys run as root, who reads any file: this server's commands and file session run
  // without the two rights that pass permission bits, as another user's would.
  const dropping = join(home, 'no-dac-shell');
  writeFileSync(dropping, '#!/bin/sh\ndrop="setpriv --bounding-set -dac_override,-dac_read_search"\n' +
    '[ "$SSH_ORIGINAL_COMMAND" = sftp ] && exec $drop /usr/lib/openssh/sftp-server\nexec $drop /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n', { mode: 0o755 });
  sealed = await startSshd(join(home, 'sshd-sealed'), { authorizedKeys: [userKey.publicKey], config: [`ForceCommand ${dropping}`], sftp: 'external' });
  knowHosts(home, server, gitless, sealed);

  // The server's project: a repository with one change and one new file after its commit.
  served = join(home, 'served');
  write(join(served, 'app.txt'), 'first needle\nplain\n');
  write(join(served, "it's", 'deep.txt'), 'deep needle here\n');
  write(join(served, 'same.txt'), 'same\n');
  write(join(served, 'node_modules', 'dep.txt'), 'needle in a dependency\n');
  git('init', '-q', '-b', 'trunk');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.invalid');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  write(join(served, 'app.txt'), 'first needle\nchanged\n');
  write(join(served, 'added.txt'), 'added on the server\n');

  // The local folder to compare it with: one file the same, two of the same size changed (their
  // digests tell them apart), one only here; nothing here holds the word searched for.
  local = join(home, 'local');
  write(join(local, 'same.txt'), 'same\n');
  write(join(local, 'app.txt'), 'first noodle\nchanged\n');
  write(join(local, "it's", 'deep.txt'), 'deep noodle here\n');
  write(join(local, 'only-here.txt'), 'local only\n');

  ({ child: backend, address } = await startBackend(home, [local]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  await gitless?.stop();
  await sealed?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const serverRoot = '[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/served"]';
const localRootOf = () => `[data-test=project-tree] .row[data-path="${local}"]`;

let page;
let connection;

async function serverProject() {
  if (page) return page;
  page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served });
  await page.waitForSelector(serverRoot, { timeout: 60_000 });
  await page.waitForSelector(localRootOf());
  const path = await page.getAttribute(serverRoot, 'data-path');
  connection = /^ssh:\/\/([^/]+)\//.exec(path)[1];
  return page;
}

test('find in files searches the server folder and opens a match', async () => {
  const page = await serverProject();
  await page.click(serverRoot);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });
  await page.fill('[data-field=pattern]', 'needle');
  await page.waitForSelector('[data-test=fif-status] >> text=2 lines in 2 files', { timeout: 60_000 });
  const rows = await page.locator('.hit').evaluateAll((els) => els.map((el) => `${el.dataset.path}:${el.dataset.line}`));
  assert.deepEqual(rows.sort(), [`ssh://${connection}${served}/app.txt:1`, `ssh://${connection}${served}/it's/deep.txt:1`].sort());

  // A click on a match opens the server file at its line.
  await page.click('.hit[data-path$="/deep.txt"]');
  await page.waitForSelector('.fif', { state: 'detached' });
  await page.waitForSelector('.tab__title:text-is("deep.txt")');
  await page.waitForSelector('.cm-content >> text=deep needle here');
});

test('the server folder is compared with a local one from the tree', async () => {
  const page = await serverProject();
  await page.locator(serverRoot).click({ button: 'right' });
  await page.click(menuEntry('Select for compare'));
  await page.locator(localRootOf()).click({ button: 'right' });
  await page.click(menuEntry('Compare with served'));
  await page.waitForSelector('[data-test=folder-compare]');
  await page.waitForSelector('[data-test=compare-status]:text-is("2 changed, 1 added, 1 removed")', { timeout: 60_000 });
  const states = await page.$$eval('.fcmp__row', (rows) => rows.map((row) => `${row.dataset.rel}=${row.dataset.state}`));
  assert.deepEqual(states, ['added.txt=removed', 'app.txt=changed', "it's/deep.txt=changed", 'only-here.txt=added']);
});

test('the git panel shows and commits the server repository', async () => {
  const page = await serverProject();
  const item = page.locator('[data-test=git-status]');
  await page.click(serverRoot);
  await item.waitFor({ timeout: 60_000 });
  await page.waitForFunction(() => document.querySelector('[data-test=git-status]')?.textContent?.includes('trunk'));
  await item.click();
  const repo = page.locator(`[data-test=git-repo][data-top="ssh://${connection}${served}"]`);
  await repo.waitFor({ timeout: 60_000 });
  await repo.locator('[data-test=git-unstaged] [data-rel="app.txt"]').waitFor();
  await repo.locator('[data-test=git-unstaged] [data-rel="added.txt"]').waitFor();

  await repo.locator('[data-test=git-stage-all]').click();
  await page.waitForFunction(() => !document.querySelector('[data-test=git-unstaged]'), null, { timeout: 60_000 });
  await repo.locator('[data-test=git-message]').click();
  await page.keyboard.type("Committed on the server, it's done");
  await repo.locator('[data-test=git-commit]').click();
  await repo.locator('[data-test=git-clean]').waitFor({ timeout: 60_000 });
  assert.equal(git('log', '-1', '--format=%s').trim(), "Committed on the server, it's done");
  assert.equal(git('status', '--porcelain'), '');
});

test('a changed server file is compared with its last commit on the server', async () => {
  const page = await serverProject();
  write(join(served, 'app.txt'), 'first needle\nlater\n');
  await page.click(serverRoot);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });
  await page.fill('[data-field=pattern]', 'later');
  await page.click('.hit[data-path$="/app.txt"]', { timeout: 60_000 });
  await page.waitForSelector('.tab__title:text-is("app.txt")');
  await page.waitForSelector('.cm-content >> text=later');

  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('compare with the last commit');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=Compare with the last commit');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=compare-left-label]:text-is("app.txt (last commit)")', { timeout: 60_000 });
  await page.waitForSelector('[data-test=compare-status]:text-is("1 difference")');
  const sides = await page.$$eval('[data-test=text-compare] .cm-diff-changed', (lines) => lines.map((l) => l.textContent));
  assert.deepEqual(sides, ['changed', 'later']);
});

test("a server repository of another user is trusted with the panel's button", async () => {
  // Only root can hand a folder to another user; the suite runs as root, so a run without it
  // fails here rather than passing without the check.
  assert.equal(process.getuid(), 0, 'handing a repository to another user needs root');
  const page = await serverProject();
  const theirs = join(served, 'theirs');
  write(join(theirs, 'a.txt'), 'theirs\n');
  const inTheirs = (...args) => execFileSync('git', ['-C', theirs, '-c', 'user.name=T', '-c', 'user.email=t@example.invalid', ...args]);
  inTheirs('init', '-q', '-b', 'theirs-main');
  inTheirs('add', '-A');
  inTheirs('commit', '-q', '-m', 'theirs');
  execFileSync('chown', ['-R', '65534:65534', theirs]);

  await page.click(serverRoot);
  await page.locator('[data-test=git-status]').click();
  await page.locator('[data-test=git-panel] button[title="Read the repositories again"]').click();
  const repo = page.locator(`[data-test=git-repo][data-top="ssh://${connection}${theirs}"]`);
  await repo.locator('[data-test=git-unsafe]').waitFor({ timeout: 60_000 });
  assert.match(await repo.locator('[data-test=git-unsafe]').textContent(), /belongs to another user/);
  await repo.locator('[data-test=git-trust]').click();
  await repo.locator('[data-test=git-branch]:text-is("theirs-main")').waitFor({ timeout: 60_000 });
  await repo.locator('[data-test=git-clean]').waitFor();
  assert.equal(await repo.locator('[data-test=git-unsafe]').count(), 0);
  const config = readFileSync(join(home, 'server-gitconfig'), 'utf8');
  assert.ok(config.includes(`directory = ${theirs}\n`), config);
});

test('the git panel says that a server has no git', async () => {
  const page = await serverProject();
  const plain = join(home, 'gitless-served');
  mkdirSync(join(plain, '.git'), { recursive: true });
  write(join(plain, 'index.php'), '<?php\n');
  write(join(plain, 'same.txt'), 'same\n');
  await connectInPanel(page, { user: user(), port: gitless.port, keyPath: userKey.path, startFolder: plain, name: 'gitless' });
  const root = `[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/gitless-served"]`;
  await page.waitForSelector(root, { timeout: 60_000 });
  const folder = await page.getAttribute(root, 'data-path');
  await page.click(serverRoot);
  await page.locator('[data-test=git-status]').click();
  await page.locator('[data-test=git-panel] button[title="Read the repositories again"]').click();
  const note = page.locator(`[data-test=git-server-note][data-kind=noGit][data-folder="${folder}"]`);
  await note.waitFor({ timeout: 60_000 });
  assert.equal((await note.textContent()).trim(), `The server of ${folder} has no git program, so its repositories show no git information.`);
  // The first server's repositories are still shown beside it.
  await page.locator(`[data-test=git-repo][data-top="ssh://${connection}${served}"]`).waitFor();
});

test('a compare with a server folder is stopped while the server lists it', async () => {
  const page = await serverProject();
  const gitlessRoot = '[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/gitless-served"]';
  await page.waitForSelector(gitlessRoot, { timeout: 60_000 });
  await page.locator(gitlessRoot).click({ button: 'right' });
  await page.click(menuEntry('Select for compare'));
  await page.locator(localRootOf()).click({ button: 'right' });
  const view = page.locator('[data-test=folder-compare]').last();
  writeFileSync(findHeld(), '');
  try {
    await page.click(menuEntry('Compare with gitless-served'));
    await view.locator('[data-test=folder-cancel]').click({ timeout: 60_000 });
    await view.locator('[data-test=folder-status]:text-is("Stopped: the list may be incomplete.")').waitFor({ timeout: 60_000 });
  } finally {
    rmSync(findHeld(), { force: true });
  }
  // The one file the same on both sides was never read, so it is not called the same.
  assert.equal((await view.locator('[data-test=chip-same]').textContent()).trim(), 'Same · 0');

  // Compared again without a stop, the file is the same.
  await view.locator('[data-test=folder-again]').click();
  await view.locator('[data-test=chip-same]:text-is("Same · 1")').waitFor({ timeout: 60_000 });
});

const gitlessRoot = '[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/gitless-served"]';

test('a folder on one server is compared with a folder on another', async () => {
  const page = await serverProject();
  const plain = join(home, 'gitless-served');
  await page.waitForSelector(gitlessRoot, { timeout: 60_000 });
  // Of the same size, told apart by the digests each server makes; a FIFO on both is no file.
  for (const [folder, changed] of [[served, 'abc\n'], [plain, 'abd\n']]) {
    write(join(folder, 'pair-same.txt'), 'pair\n');
    write(join(folder, 'pair-diff.txt'), changed);
    execFileSync('mkfifo', [join(folder, 'pair-pipe')]);
  }
  await page.locator(serverRoot).click({ button: 'right' });
  await page.click(menuEntry('Select for compare'));
  await page.locator(gitlessRoot).click({ button: 'right' });
  await page.click(menuEntry('Compare with served'));
  const view = page.locator('[data-test=folder-compare]').last();
  // same.txt and pair-same.txt.
  await view.locator('[data-test=chip-same]:text-is("Same · 2")').waitFor({ timeout: 60_000 });
  const states = await view.locator('.fcmp__row').evaluateAll((rows) => rows.map((row) => `${row.dataset.rel}=${row.dataset.state}`));
  for (const row of ['pair-diff.txt=changed', 'index.php=added', 'added.txt=removed']) assert.ok(states.includes(row), `${row} in ${states}`);
  assert.ok(!states.some((row) => row.startsWith('pair-pipe') || row.startsWith('pair-same')), String(states));
});

test('find in files walks the files of a server that has no grep', async () => {
  const page = await serverProject();
  const plain = join(home, 'gitless-served');
  await page.waitForSelector(gitlessRoot, { timeout: 60_000 });
  const folder = await page.getAttribute(gitlessRoot, 'data-path');
  write(join(plain, 'walk', 'found.txt'), 'one walked line\n');
  execFileSync('mkfifo', [join(plain, 'walk', 'pipe')]);
  await page.click(gitlessRoot);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });
  await page.fill('[data-field=pattern]', 'walked');
  // The earlier search's "1 line in 1 file" may still show until this one has started.
  await page.waitForSelector('.hit[data-path$="/walk/found.txt"]', { timeout: 60_000 });
  await page.waitForSelector('[data-test=fif-status] >> text=1 line in 1 file', { timeout: 60_000 });
  const rows = await page.locator('.hit').evaluateAll((els) => els.map((el) => `${el.dataset.path}:${el.dataset.line}`));
  assert.deepEqual(rows, [`${folder}/walk/found.txt:1`]);
  // Opened over the same SFTP session the walk went through, which still answers.
  await page.click('.hit[data-path$="/walk/found.txt"]');
  await page.waitForSelector('.tab__title:text-is("found.txt")', { timeout: 60_000 });
  await page.waitForSelector('.cm-content >> text=one walked line');
});

test('find in files on a server says which files it could not read, beside the matches', async () => {
  const page = await serverProject();
  const shut = join(home, 'sealed-served');
  write(join(shut, 'open.txt'), 'a guarded word\n');
  write(join(shut, 'locked.txt'), 'guarded too\n');
  chmodSync(join(shut, 'locked.txt'), 0);
  await connectInPanel(page, { user: user(), port: sealed.port, keyPath: userKey.path, startFolder: shut, name: 'sealed' });
  const root = '[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/sealed-served"]';
  await page.waitForSelector(root, { timeout: 60_000 });
  const folder = await page.getAttribute(root, 'data-path');
  await page.click(root);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });
  await page.fill('[data-field=pattern]', 'guarded');
  // The earlier search's "1 line in 1 file" may still show until this one has started.
  await page.waitForSelector('.hit[data-path$="/sealed-served/open.txt"]', { timeout: 60_000 });
  await page.waitForSelector('[data-test=fif-unsearched]', { timeout: 60_000 });
  await page.waitForSelector('[data-test=fif-status] >> text=1 line in 1 file', { timeout: 60_000 });
  const rows = await page.locator('.hit').evaluateAll((els) => els.map((el) => `${el.dataset.path}:${el.dataset.line}`));
  assert.deepEqual(rows, [`${folder}/open.txt:1`]);
  const notes = await page.locator('[data-test=fif-unsearched]').allTextContents();
  assert.equal(notes[0], `${folder}: 1 file or folder could not be searched; matches there may be missing.`);
  assert.match(notes[1], /^not searched: .*\.\/locked\.txt: Permission denied/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.fif', { state: 'detached' });
});
