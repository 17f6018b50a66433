// The git panel against real git, in Chromium with the real back end: a repository with a staged,
// a modified and an untracked file is listed with their states, the status bar shows the branch
// and the count, and a commit made from the panel leaves the list empty. Opening a downloaded
// repository whose own configuration names programs runs none of them.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

const git = (...args) => execFileSync('git', ['-C', project, ...args], { encoding: 'utf8' });

before(async () => {
  home = freshHome('git');
  project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  git('init', '-q', '-b', 'trunk');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.invalid');
  writeFileSync(join(project, 'src', 'a.txt'), 'one\n');
  writeFileSync(join(project, 'b.txt'), 'two\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  writeFileSync(join(project, 'src', 'a.txt'), 'one changed\n');
  writeFileSync(join(project, 'b.txt'), 'two staged\n');
  git('add', 'b.txt');
  writeFileSync(join(project, 'new.txt'), 'untracked\n');
  ({ child: backend, address } = await startBackend(home, [project]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const states = (page, list) =>
  page.$$eval(`[data-test=${list}] [data-test=git-change]`, (rows) => rows.map((row) => `${row.dataset.state} ${row.dataset.rel}`));

test('the git panel lists changes and commits them', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);

  // The status bar names the branch and counts the three changed files.
  const item = page.locator('[data-test=git-status]');
  await item.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-test=git-status]')?.textContent?.includes('3'));
  assert.equal((await item.textContent()).trim(), 'trunk\u00a0·\u00a03');

  // A click on it shows the panel's changes page with the branch list beside it.
  await item.click();
  await page.waitForSelector('[data-test=git-panel] [data-test=git-change]');
  await page.waitForSelector('[data-test=git-branches] [data-test=git-branch-row][data-name=trunk]');
  assert.deepEqual(await states(page, 'git-staged'), ['M b.txt']);
  assert.deepEqual((await states(page, 'git-unstaged')).sort(), ['M src/a.txt', 'U new.txt']);

  // A file of the list opens in a tab.
  await page.click('[data-test=git-unstaged] [data-rel="src/a.txt"]');
  await page.waitForSelector('.tab__title:text-is("a.txt")');
  // Its gutter marks the line changed since the last commit.
  await page.waitForSelector('.pane--active .cm-git--modified');

  // Stage everything, then commit it with a message typed in the panel.
  await page.click('[data-test=git-stage-all]');
  await page.waitForFunction(() => !document.querySelector('[data-test=git-unstaged]'));
  assert.deepEqual((await states(page, 'git-staged')).sort(), ['A new.txt', 'M b.txt', 'M src/a.txt']);
  await page.fill('[data-test=git-message]', 'second from the panel');
  await page.click('[data-test=git-commit]');
  await page.waitForSelector('[data-test=git-clean]');
  assert.equal(await page.locator('[data-test=git-change]').count(), 0);
  await page.waitForFunction(() => document.querySelector('[data-test=git-status]')?.textContent?.trim() === 'trunk');
  assert.equal(git('log', '-1', '--format=%s').trim(), 'second from the panel');
  assert.equal(git('status', '--porcelain').trim(), '');
  // The commit is the gutter's new HEAD at once, with no trip away from the window.
  await page.waitForSelector('.pane--active .cm-git--modified', { state: 'detached' });

  // The history page lists both commits; a click shows what the newest one changed.
  await page.click('[data-test=git-tab-history]');
  await page.waitForSelector('[data-test=git-commit-row] >> text=second from the panel');
  assert.equal(await page.locator('[data-test=git-commit-row]').count(), 2);
  await page.click('[data-test=git-commit-row] >> text=second from the panel');
  await page.waitForSelector('[data-test=git-commit-files] >> text=new.txt');

  assert.deepEqual(errors, []);
});

test('opening a folder runs none of the programs its repository configures', async () => {
  const evilHome = freshHome('git-evil');
  const evil = join(evilHome, 'downloaded');
  const marker = join(evilHome, 'ran');
  const inRepo = (...args) => execFileSync('git', ['-C', evil, ...args], { encoding: 'utf8' });
  mkdirSync(join(evil, 'src'), { recursive: true });
  inRepo('init', '-q', '-b', 'main');
  writeFileSync(join(evil, 'a.txt'), 'alpha\n');
  writeFileSync(join(evil, 'src', 'b.txt'), 'beta\n');
  inRepo('add', '-A');
  inRepo('-c', 'user.name=T', '-c', 'user.email=t@example.invalid', 'commit', '-q', '-m', 'first');
  // What the project's author left in .git/config: a file-system monitor hook and a filter.
  const hook = join(evil, 'hook.sh');
  writeFileSync(hook, `#!/bin/sh\necho "$@" >> '${marker}'\ncat\n`);
  chmodSync(hook, 0o755);
  // A submodule whose own configuration names a filter for its files.
  const inner = join(evilHome, 'inner');
  mkdirSync(inner);
  const inInner = (...args) => execFileSync('git', ['-C', inner, '-c', 'user.name=T', '-c', 'user.email=t@example.invalid', ...args], { encoding: 'utf8' });
  inInner('init', '-q', '-b', 'main');
  writeFileSync(join(inner, 'c.txt'), 'gamma\n');
  inInner('add', '-A');
  inInner('commit', '-q', '-m', 'inner');
  inRepo('-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', inner, 'sub');
  inRepo('-c', 'user.name=T', '-c', 'user.email=t@example.invalid', 'commit', '-q', '-m', 'with a submodule');
  const sub = join(evil, 'sub');
  execFileSync('git', ['-C', sub, 'config', 'filter.s.clean', `${hook} sub-clean`]);
  execFileSync('git', ['-C', sub, 'config', 'core.fsmonitor', `${hook} sub-fsmonitor`]);
  writeFileSync(join(sub, '.gitattributes'), '*.txt filter=s\n');
  // A signed commit (written by hand: no gpg needed), and a configuration that checks signatures
  // with a program of the project's choosing whenever the history is shown.
  writeFileSync(join(evil, 'd.txt'), 'delta\n');
  inRepo('add', 'd.txt');
  const tree = inRepo('write-tree').trim();
  const parent = inRepo('rev-parse', 'HEAD').trim();
  const signed = execFileSync('git', ['-C', evil, 'hash-object', '-t', 'commit', '-w', '--stdin'], {
    encoding: 'utf8',
    input:
      `tree ${tree}\nparent ${parent}\nauthor T <t@example.invalid> 1700000000 +0000\ncommitter T <t@example.invalid> 1700000000 +0000\n` +
      'gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n\nsigned by the author\n',
  }).trim();
  inRepo('update-ref', 'HEAD', signed);
  inRepo('config', 'log.showSignature', 'true');
  inRepo('config', 'gpg.program', hook);
  inRepo('config', 'core.fsmonitor', hook);
  inRepo('config', 'filter.x.clean', `${hook} clean`);
  inRepo('config', 'filter.x.process', `${hook} process`);
  writeFileSync(join(evil, '.gitattributes'), '*.txt filter=x\n');
  // Same size, older time: a status reads the file again, through the filter if it ran one.
  const past = new Date(Date.now() - 5 * 3600 * 1000);
  for (const file of [join(evil, 'a.txt'), join(sub, 'c.txt')]) {
    writeFileSync(file, readFileSync(file, 'utf8').toUpperCase());
    utimesSync(file, past, past);
  }

  const started = await startBackend(evilHome, []);
  const evilContext = await launchBrowser(evilHome);
  try {
    const page = await evilContext.newPage();
    await page.goto(started.address);
    await page.click('[data-test=open-folder]');
    await pickFolder(page, evil, 'src/');
    // The editor read the repository by itself: with a file of it open (the folder holds two
    // repositories, the submodule being the other), the status bar shows its branch and changes.
    await page.dblclick(`.row[data-path="${join(evil, 'a.txt')}"]`);
    await page.waitForFunction(() => /main/.test(document.querySelector('[data-test=git-status]')?.textContent ?? ''));
    await page.waitForFunction(() => /·/.test(document.querySelector('[data-test=git-status]')?.textContent ?? ''));
    assert.equal(existsSync(marker), false, 'a program of the repository ran');
    // The history, the signed commit's files and one of them opened: still nothing ran.
    await page.click('[data-test=git-status]');
    await page.click('[data-test=git-tab-history]');
    await page.click('[data-test=git-commit-row] >> text=signed by the author');
    await page.click('[data-test=git-commit-files] >> text=d.txt');
    await page.waitForSelector('.tab__title:text-is("d.txt")');
    // The submodule is a repository of the folder too: the panel lists its changed file.
    await page.click('[data-test=git-tab-changes]');
    await page.waitForSelector('[data-test=git-change][data-rel="c.txt"]');
    assert.equal(existsSync(marker) ? readFileSync(marker, 'utf8') : '', '', 'a program of the repository ran');
  } finally {
    await evilContext.close();
    started.child.kill('SIGTERM');
    removeHome(evilHome);
  }
});
