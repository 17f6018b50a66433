// The git panel against real git, in Chromium with the real back end: a repository with a staged,
// a modified and an untracked file is listed with their states, the status bar shows the branch
// and the count, and a commit made from the panel leaves the list empty.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend } from './support.mjs';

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

  // The history page lists both commits; a click shows what the newest one changed.
  await page.click('[data-test=git-tab-history]');
  await page.waitForSelector('[data-test=git-commit-row] >> text=second from the panel');
  assert.equal(await page.locator('[data-test=git-commit-row]').count(), 2);
  await page.click('[data-test=git-commit-row] >> text=second from the panel');
  await page.waitForSelector('[data-test=git-commit-files] >> text=new.txt');

  assert.deepEqual(errors, []);
});
