// A connection marked read-only, as a person meets it: in the project tree the keys and menu
// entries that would rename, delete or create on the server say why they do nothing instead of
// opening their fields; a server project's analysis offers its console and its profile's actions
// disabled, with the reason; a persistent terminal session's End button is disabled, with the
// reason. The server stays as it was. Real back end, real sshd, Debian's php and tmux.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey, showConnections } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;
let tmuxDir;

// A profile whose actions would change the project: one through the console's PHP, one through
// the bridge. Each leaves a file behind when it runs.
const PROFILE = {
  id: 'laravel',
  name: { en: 'Laravel' },
  detect: { files: ['artisan', 'composer.json'] },
  version: [{ lock: { file: 'composer.lock', name: 'laravel/framework' } }],
  sections: [{ id: 'routes', name: 'Routes', source: { kind: 'matches', include: ['routes/*.php'], regex: "Route::get\\('([^']*)'", name: '$1' } }],
  actions: [
    { label: 'Clear cache', args: ['artisan', 'cache:clear'] },
    { label: 'Clear views', bridge: 'views-clear' },
  ],
  runtime: { kind: 'php', console: ['artisan'], consoleName: 'Artisan', features: ['info'] },
};

const BRIDGE = `<?php
$action = $argv[1] ?? '';
if ($action === 'views-clear') touch('views-cleared');
$out = $action === 'info' ? ['framework' => 'Laravel'] : ['done' => $action];
echo "@@UVO@@" . json_encode($out) . "@@UVO@@\n";
`;

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

const tmux = (...args) => execFileSync('tmux', args, { env: { ...process.env, TMUX_TMPDIR: tmuxDir }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

before(async () => {
  home = freshHome('read-only-server');
  const pkg = join(home, 'data/com.quenlow.uvorudi/Packages/laravel');
  write(join(pkg, '.uvo-package.json'), '{"version": "1.0.0"}');
  write(join(pkg, 'package.json'), '{"type": "analyzer", "analyzer": "rules.json", "bridge": "bridge.php"}');
  write(join(pkg, 'rules.json'), JSON.stringify(PROFILE));
  write(join(pkg, 'bridge.php'), BRIDGE);
  tmuxDir = join(home, 'tmux');
  mkdirSync(tmuxDir, { recursive: true, mode: 0o700 });
  // The server's sessions keep their tmux server in the test's own folder.
  ({ server, userKey } = await serverWithUserKey(home, {
    authorize: (line) => `environment="TMUX_TMPDIR=${tmuxDir}" ${line}`,
    config: ['PermitUserEnvironment yes'],
  }));
  served = join(home, 'served');
  mkdirSync(served, { recursive: true });
  writeFileSync(join(served, 'notes.txt'), 'keep me\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  try {
    tmux('kill-server');
  } catch {
    // No tmux server was left running.
  }
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;
const refusal = '.toast:has-text("the connection is read-only, so nothing is written on its server")';

test('on a read-only connection F2, Delete and the tree menu change nothing and say why', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served, name: 'guarded', readOnly: true });
  await page.waitForSelector(treeRow('notes.txt'), { timeout: 60_000 });

  // F2 opens no name field: the reason shows instead.
  await page.locator(treeRow('notes.txt')).click();
  await page.keyboard.press('F2');
  await page.waitForSelector(refusal);
  assert.equal(await page.locator('.dialog__input').count(), 0);
  await page.locator(refusal).first().waitFor({ state: 'detached', timeout: 60_000 });

  // Delete asks nothing and removes nothing.
  await page.locator(treeRow('notes.txt')).click();
  await page.keyboard.press('Delete');
  await page.waitForSelector(refusal);
  assert.equal(await page.locator('.dialog__buttons button', { hasText: 'Delete from the server' }).count(), 0);

  // The menu shows the entries, not to be used.
  await page.locator(treeRow('notes.txt')).click({ button: 'right' });
  for (const name of ['Rename', 'Delete', 'New file', 'New folder']) {
    const entry = page.locator('.menu [role=menuitem]', { has: page.getByText(name, { exact: true }) });
    assert.equal(await entry.count(), 1, name);
    assert.equal(await entry.getAttribute('aria-disabled'), 'true', name);
  }
  await page.keyboard.press('Escape');
  assert.deepEqual(readdirSync(served), ['notes.txt']);
  await page.close();
});

test('on a read-only connection the analysis console and the profile actions are disabled, say why and run nothing', async () => {
  const shop = join(home, 'shop');
  // Each of these, were it run, would leave a file in the project.
  write(join(shop, 'artisan'), "<?php\ntouch(__DIR__ . '/artisan-ran');\necho 'ran ' . implode(' ', array_slice($argv, 1)) . PHP_EOL;\n");
  write(join(shop, 'composer.json'), '{"require": {"php": ">=7.4"}}');
  write(join(shop, 'composer.lock'), '{"packages": [{"name": "laravel/framework", "version": "v10.0.0"}]}');
  write(join(shop, 'routes/web.php'), "<?php\nRoute::get('/a', fn () => 1);\n");
  const before = readdirSync(shop).sort();

  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  // Another server folder comes first in the tree, so the analysis must start from the file in front.
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served, name: 'notes', readOnly: true });
  await page.waitForSelector('[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/served/notes.txt"]');
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: shop, name: 'shop', readOnly: true });
  const artisan = `[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/shop/artisan"]`;
  await page.waitForSelector(artisan);
  await page.locator(artisan).dblclick();
  await page.waitForSelector('.tab:has(.tab__title:text-is("artisan"))');
  await runAction(page, 'analyze project', 'Analyze project');
  // Over SSH on a busy machine the first analysis waits for the connection's other work.
  await page.locator('[data-test=analysis-summary]:has-text("Version 10.0.0")').waitFor({ timeout: 60_000 });

  // The console shows the reason where its name would be, and takes no line.
  const reason = 'the connection is read-only, so nothing is written on its server';
  const field = page.locator('[data-test=analysis-console]');
  assert.equal(await field.isDisabled(), true);
  assert.equal(await field.getAttribute('placeholder'), reason);
  assert.equal(await field.getAttribute('title'), reason);
  await field.click({ force: true });
  await page.keyboard.type("-r touch('typed');");
  await page.keyboard.press('Enter');
  assert.equal(await field.inputValue(), '');

  // Both of the profile's actions are there, disabled, with the reason.
  const actions = page.locator('[data-test=analysis-action]');
  assert.deepEqual((await actions.allInnerTexts()).map((t) => t.trim()), ['Clear cache', 'Clear views']);
  for (const action of await actions.all()) {
    assert.equal(await action.isDisabled(), true);
    assert.equal(await action.getAttribute('title'), reason);
    await action.click({ force: true });
  }

  // The bridge's views still read.
  await page.click('[data-test=analysis-view-info]');
  await page.locator('[data-test=analysis-bridge-row]:has-text("framework")').waitFor();
  assert.equal(await page.locator('[data-test=analysis-run]').count(), 0);
  assert.deepEqual(readdirSync(shop).sort(), before);
  await page.close();
});

test('on a read-only connection a persistent terminal session cannot be ended and the reason shows', async () => {
  tmux('new-session', '-d', '-s', 'zizuziz_job');
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  const work = join(home, 'work');
  mkdirSync(work, { recursive: true });
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: work, name: 'tmuxbox', readOnly: true });
  await page.waitForSelector('[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/work"]');
  await showConnections(page);
  const box = '.ssh-row:has(.ssh-row__name:text-is("tmuxbox"))';
  await page.waitForSelector(`${box}[data-state=connected]`);
  await page.click(box, { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Persistent terminal…');
  const row = page.locator('[data-test=persist-session][data-name="zizuziz_job"]');
  await row.waitFor();

  const end = row.locator('[data-test=persist-end]');
  assert.equal(await end.isDisabled(), true);
  assert.equal(await end.getAttribute('title'), 'the connection is read-only, so nothing is written on its server');
  // A click asks nothing (the list still answers a refresh behind it); attaching stays offered.
  await end.click({ force: true });
  await page.click('[data-test=persist-refresh]');
  await row.waitFor();
  assert.equal(await page.getByText('End the session job?').count(), 0);
  assert.equal(await row.locator('[data-test=persist-attach]').isEnabled(), true);
  assert.deepEqual(tmux('list-sessions', '-F', '#{session_name}').split('\n').filter(Boolean), ['zizuziz_job']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-test=persistent-terminals]', { state: 'detached' });
  await page.close();
});
