// The project analysis as a user meets it, in Debian's Chromium against the real back end and
// Debian's php: open a Laravel-style project, analyze it with an installed analysis package,
// read what it found, open a model from its section, and run the framework's console; the PHP
// in use and why, the profile's actions, the bridge script's views and its failures; and a folder
// no package recognises; the panel's key and height, live rows, a PHP that dies before it
// answers, a stopped query, the PHP the user picks, a console command that fails and query rows
// paged by a hundred. The same panel over SSH is in
// analysis-ssh.test.mjs.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { editorShows, freshHome, launchBrowser, openProject, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

const PROFILE = {
  id: 'laravel',
  name: { en: 'Laravel' },
  detect: { files: ['artisan', 'composer.json'] },
  version: [{ lock: { file: 'composer.lock', name: 'laravel/framework' } }],
  facts: [
    { id: 'app', label: 'App', from: [{ env: 'APP_NAME' }] },
    { id: 'cache', label: 'Cache', from: [{ env: 'REDIS_URL' }] },
    { id: 'mail', label: 'Mail', from: [{ env: 'MAIL_PASSWORD' }] },
    { id: 'debug', hidden: true, from: [{ env: 'APP_DEBUG' }] },
  ],
  sections: [
    { id: 'routes', name: 'Routes', live: { action: 'routes' }, source: { kind: 'matches', include: ['routes/*.php'], regex: "Route::(get|post)\\('([^']*)'", name: '$2' } },
    { id: 'models', name: 'Models', source: { kind: 'files', include: ['app/Models/*.php'], match: 'extends Model', line: '^class' } },
  ],
  warnings: [{ when: [{ fact: 'debug', is: 'true' }], message: 'Debug mode is on' }],
  runtime: { kind: 'php', console: ['artisan'], consoleName: 'Artisan' },
  actions: [
    { label: 'About', args: ['about'] },
    { label: 'Routes (live)', bridge: 'routes' },
    { label: 'Broken', bridge: 'broken' },
    { label: 'Silent', bridge: 'silent' },
    { label: 'Fresh tables', args: ['migrate:fresh'], confirm: 'Every table is dropped.', danger: true, group: 'Database' },
    { label: 'Seed', args: ['db:seed'], confirm: true, group: 'Database' },
  ],
};

// The bridge answers a few actions the way a framework's would; "broken" fails as a script does.
const BRIDGE = `<?php
$action = $argv[1] ?? '';
$params = json_decode(base64_decode($argv[2] ?? ''), true) ?: [];
// A framework that dies before it answers, and a query that takes its time.
if ($action === 'silent') { fwrite(STDERR, 'PHP Fatal error:  Class "Kernel" not found' . PHP_EOL); exit(255); }
if ($action === 'query' && ($params['sql'] ?? '') === 'slow') sleep(60);
// A log of 250 rows, read a page at a time.
if ($action === 'query' && ($params['sql'] ?? '') === 'logs') {
  $from = (int) ($params['offset'] ?? 0);
  $rows = [];
  for ($i = $from + 1; $i <= min(250, $from + (int) ($params['limit'] ?? 100)); $i++) $rows[] = [$i, "entry $i"];
  echo "@@UVO@@" . json_encode(['columns' => ['id', 'entry'], 'rows' => $rows]) . "@@UVO@@\n";
  exit(0);
}
$out = match ($action) {
  'info' => ['framework' => 'Laravel', 'php' => PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION, 'folder' => basename(getcwd())],
  'tables' => ['tables' => [['name' => 'users', 'rows' => 2], ['name' => 'posts', 'rows' => 0]]],
  'columns' => ['columns' => [['name' => 'id', 'type' => 'integer'], ['name' => 'email', 'type' => 'varchar']], 'table' => $params['table'] ?? ''],
  'query' => ['columns' => ['id', 'email'], 'rows' => [[1, 'ann@example.test'], [2, ($params['table'] ?? '') . '@' . ($params['limit'] ?? '')]]],
  'queues' => ['queues' => []],
  'model' => ['class' => $params['class'] ?? '', 'path' => $params['path'] ?? '', 'table' => 'users'],
  'routes' => ['routes' => [['method' => 'GET', 'uri' => '/']]],
  default => ['error' => 'boot', 'message' => 'The framework did not start', 'where' => 'bootstrap/app.php'],
};
echo "booting\n@@UVO@@" . json_encode($out) . "@@UVO@@\n";
`;

const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;

// The window may come back with the tab of the journey before, from another project, in front;
// the analysis starts from the tab in front, so a file of this project is put there.
// The project's own `artisan`, opened for good: the window may come back with another project's
// tab of that name still active, which says nothing of this open.
async function openProjectFile(page, folder) {
  await page.locator(treeRow('artisan')).dblclick();
  await page.waitForSelector(`.tab.tab--active:not(.tab--preview)[title="${folder}/artisan"]`);
}

// "Analyze project", and where several packages recognise the project the one named is chosen.
async function analyzeWith(page, pkg) {
  await runAction(page, 'analyze project', 'Analyze project');
  const choice = page.locator(`[data-test=analysis-choice]:has-text("· ${pkg}")`);
  const summary = page.locator('[data-test=analysis-summary]');
  await Promise.race([choice.waitFor({ timeout: 60_000 }), summary.waitFor({ timeout: 60_000 })]);
  if (await choice.count()) await choice.click();
  await summary.waitFor({ timeout: 60_000 });
}

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  home = freshHome('analysis');
  project = join(home, 'shop');
  write(join(project, 'artisan'), "<?php\nif (($argv[1] ?? '') === 'wait') sleep(60);\necho 'artisan ' . implode(' ', array_slice($argv, 1)) . PHP_EOL;\n");
  write(join(project, 'composer.json'), '{"require": {"php": "^8.1"}}');
  write(join(project, 'composer.lock'), '{"packages": [{"name": "laravel/framework", "version": "v11.3.1"}]}');
  write(join(project, '.env'), 'APP_NAME=Shop\nAPP_DEBUG=true\nREDIS_URL=redis://app:s3cret@cache:6379\nMAIL_PASSWORD=hunter2\n');
  write(join(project, 'app/Models/User.php'), '<?php\nnamespace App\\Models;\n\nclass User extends Model {}\n');
  write(join(project, 'app/Models/Post.php'), '<?php\nclass Post extends Model {}\n');
  write(join(project, 'routes/web.php'), "<?php\nRoute::get('/', fn () => 1);\n");
  const pkg = join(home, 'data/com.quenlow.uvorudi/Packages/laravel');
  write(join(pkg, '.uvo-package.json'), '{"version": "1.0.0"}');
  write(join(pkg, 'package.json'), '{"type": "analyzer", "analyzer": "rules.json", "bridge": "bridge.php"}');
  write(join(pkg, 'rules.json'), JSON.stringify(PROFILE));
  write(join(pkg, 'bridge.php'), BRIDGE);
  write(join(home, 'plain/readme.txt'), 'nothing to analyze\n');
  mkdirSync(join(home, 'plain/docs'));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

test('a project is analyzed, its findings shown, a model opened and its console run', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'routes/');

  await runAction(page, 'analyze project', 'Analyze project');
  const summary = page.locator('[data-test=analysis-summary]');
  await summary.waitFor({ timeout: 60_000 });
  const text = await summary.innerText();
  assert.match(text, /Laravel/);
  assert.match(text, /Version 11\.3\.1/);
  assert.match(text, /App: Shop/);
  // Secrets are masked as the environment rows mask them: a URL's password, a value named secret.
  assert.match(text, /Cache: redis:\/\/app:••••••@cache:6379/);
  assert.match(text, /Mail: ••••••/);
  assert.doesNotMatch(text, /s3cret|hunter2/);
  assert.match(text, /7 files seen, 7 read/);
  assert.equal(await page.locator('[data-test=analysis-warning]').innerText(), 'Debug mode is on');

  const sections = await page.locator('[data-test=analysis-section]').allInnerTexts();
  assert.deepEqual(sections.map((s) => s.trim()), ['Routes (1)', 'Models (2)']);
  await page.click('[data-test=analysis-section]:has-text("Models")');
  const rows = page.locator('[data-test=analysis-item]');
  await rows.first().waitFor();
  assert.deepEqual((await rows.allInnerTexts()).map((r) => r.split('\t')[0].trim()), ['Post', 'User']);

  await rows.nth(1).click();
  await page.waitForSelector('.tab:has(.tab__title:text-is("User.php"))');
  await editorShows(page, { lines: ['<?php', 'namespace App\\Models;', '', 'class User extends Model {}', ''] });
  // The row opens its file at the line the section found.
  await page.waitForSelector('[data-test=caret] >> text=4:1');

  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('route:list');
  await page.keyboard.press('Enter');
  const run = page.locator('[data-test=analysis-run]');
  await run.locator('text=/ok in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await run.innerText(), /artisan route:list/);
  await page.close();
});

test('the PHP in use, the actions and the bridge views, and the failures they meet', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'routes/');
  await runAction(page, 'analyze project', 'Analyze project');
  await page.locator('[data-test=analysis-summary]').waitFor({ timeout: 60_000 });

  // Debian's php meets the project's "^8.1"; it is listed and named as the choice.
  const choice = page.locator('[data-test=analysis-php-choice]');
  await choice.waitFor({ timeout: 60_000 });
  assert.match(await choice.inputValue(), /php/);
  assert.equal(await page.locator('[data-test=analysis-php-reason]').innerText(), 'meets composer.json');

  // An action of the profile runs the console with its arguments.
  await page.click('[data-test=analysis-action]:has-text("About")');
  const run = page.locator('[data-test=analysis-run]').last();
  await run.locator('text=/ok in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await run.innerText(), /artisan about/);

  // Information: the bridge's answer as names and values.
  await page.click('[data-test=analysis-view-info]');
  const rows = page.locator('[data-test=analysis-bridge-row]');
  await rows.first().waitFor({ timeout: 60_000 });
  assert.deepEqual((await rows.allInnerTexts()).map((r) => r.split('\t')[0].trim()), ['framework', 'php', 'folder']);
  assert.match(await rows.nth(2).innerText(), /shop/);

  // The database: its tables, a table's columns, then its rows.
  await page.click('[data-test=analysis-view-tables]');
  await page.locator('[data-test=analysis-bridge-row]:has-text("users")').waitFor({ timeout: 60_000 });
  await page.click('[data-test=analysis-bridge-row]:has-text("users") [data-test=analysis-bridge-columns]');
  await page.locator('[data-test=analysis-bridge-title]:text-is("Columns of users")').waitFor({ timeout: 60_000 });
  await page.locator('[data-test=analysis-bridge-row]:has-text("email")').waitFor();
  await page.click('[data-test=analysis-view-tables]');
  await page.click('[data-test=analysis-bridge-row]:has-text("posts") [data-test=analysis-bridge-rows]');
  await page.locator('[data-test=analysis-bridge-row]:has-text("posts@100")').waitFor({ timeout: 60_000 });
  assert.equal(await page.locator('[data-test=analysis-bridge-title]').innerText(), 'Rows of posts');

  // A bridge action of the profile, and one whose script reports its own failure.
  await page.click('[data-test=analysis-action]:has-text("Routes (live)")');
  await page.locator('[data-test=analysis-bridge-row]:has-text("GET")').waitFor({ timeout: 60_000 });
  await page.click('[data-test=analysis-action]:has-text("Broken")');
  const failure = page.locator('[data-test=analysis-bridge-error]');
  await failure.waitFor({ timeout: 60_000 });
  assert.equal((await failure.innerText()).trim(), 'The framework did not start (at bootstrap/app.php)');

  // Back to the sections; a model row asks the bridge about its model, with its class and file.
  await page.click('[data-test=analysis-bridge-back]');
  await page.click('[data-test=analysis-section]:has-text("Models")');
  await page.click('[data-test=analysis-item]:has-text("User") [data-test=analysis-model]');
  await page.locator('[data-test=analysis-bridge-title]:text-is("Model User")').waitFor({ timeout: 60_000 });
  await page.locator('[data-test=analysis-bridge-row]:has-text("table")').waitFor({ timeout: 60_000 });
  const model = (await rows.allInnerTexts()).map((r) => r.split('\t').map((c) => c.trim()));
  assert.deepEqual(model, [['class', 'User'], ['path', 'app/Models/User.php'], ['table', 'users']]);
  await page.click('[data-test=analysis-bridge-back]');
  await page.locator('[data-test=analysis-section]').first().waitFor();
  await page.close();
});

test('a folder that no package recognises says so', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, join(home, 'plain'), 'docs/');
  // Its file in front, so that the analysis starts from there.
  await page.locator(treeRow('readme.txt')).dblclick();
  await page.waitForSelector('.tab:has(.tab__title:text-is("readme.txt"))');
  await runAction(page, 'analyze project', 'Analyze project');
  const error = page.locator('[data-test=analysis-error]');
  await error.waitFor({ timeout: 60_000 });
  assert.equal(await error.innerText(), 'No analysis package recognises this project.');
  await page.close();
});

test('an action that asks first runs nothing on Cancel, and a console run is stopped', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'routes/');
  await openProjectFile(page, project);
  await runAction(page, 'analyze project', 'Analyze project');
  await page.locator('[data-test=analysis-summary]').waitFor({ timeout: 60_000 });
  await page.locator('[data-test=analysis-php-choice]').waitFor({ timeout: 60_000 });

  // The two database actions stand together under their group; the dangerous one looks it.
  const group = page.locator('[data-test=analysis-action-group][data-group=Database]');
  assert.deepEqual((await group.locator('[data-test=analysis-action]').allInnerTexts()).map((t) => t.trim()), ['Fresh tables', 'Seed']);
  assert.match(await group.innerText(), /Database/);
  const fresh = page.locator('[data-test=analysis-action]:has-text("Fresh tables")');
  assert.match(await fresh.getAttribute('class'), /analysis__button--danger/);
  assert.doesNotMatch(await page.locator('[data-test=analysis-action]:has-text("Seed")').getAttribute('class'), /danger/);

  const runs = page.locator('[data-test=analysis-run]');
  const before = await runs.count();
  await fresh.click();
  const question = page.getByRole('alertdialog');
  await question.waitFor();
  assert.match(await question.innerText(), /Every table is dropped\./);
  await question.locator('.dialog__buttons button >> text="Cancel"').click();
  await question.waitFor({ state: 'detached' });
  await page.waitForTimeout(300);
  assert.equal(await runs.count(), before);

  // Asked with the default question, and answered Run: it runs.
  await page.click('[data-test=analysis-action]:has-text("Seed")');
  await question.waitFor();
  assert.match(await question.innerText(), /Run this action in the project\?/);
  await question.locator('.dialog__buttons button >> text="Run"').click();
  await runs.nth(before).locator('text=/ok in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await runs.nth(before).innerText(), /artisan db:seed/);

  // A run that would last a minute is stopped from its Stop button.
  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('wait');
  await page.keyboard.press('Enter');
  const waiting = runs.nth(before + 1);
  await waiting.locator('[data-test=analysis-stop]').click({ timeout: 60_000 });
  await waiting.locator('text=stopped').waitFor({ timeout: 60_000 });
  assert.equal(await waiting.locator('[data-test=analysis-stop]').count(), 0);
  await page.close();
});

test('a project that two packages recognise offers the choice, and the chosen one runs', async () => {
  const other = join(home, 'data/com.quenlow.uvorudi/Packages/artisan-tools');
  write(join(other, '.uvo-package.json'), '{"version": "1.0.0"}');
  write(join(other, 'package.json'), '{"type": "analyzer", "analyzer": "rules.json"}');
  write(join(other, 'rules.json'), JSON.stringify({ id: 'artisan-tools', name: 'Artisan tools', detect: { files: ['artisan'] },
    sections: [{ id: 'models', name: 'Models', source: { kind: 'files', include: ['app/Models/*.php'], match: 'extends Model', line: '^class' } }] }));
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'routes/');
  await openProjectFile(page, project);
  await runAction(page, 'analyze project', 'Analyze project');
  const choices = page.locator('[data-test=analysis-choice]');
  await choices.first().waitFor({ timeout: 60_000 });
  const offered = (await choices.allInnerTexts()).map((t) => t.trim()).sort();
  assert.deepEqual(offered, [`${project} · artisan-tools`, `${project} · laravel`]);
  await page.click('[data-test=analysis-choice]:has-text("artisan-tools")');
  const summary = page.locator('[data-test=analysis-summary]');
  await summary.waitFor({ timeout: 60_000 });
  assert.match(await summary.innerText(), /Artisan tools/);
  assert.equal(await choices.count(), 0);
  // A profile without a PHP runtime or a bridge has no PHP to show.
  assert.equal(await page.locator('[data-test=analysis-php]').count(), 0);
  await page.close();
});

test('a project with more files than the limit says where the gathering stopped', async () => {
  const huge = join(home, 'huge');
  write(join(huge, 'artisan'), '<?php\n');
  write(join(huge, 'composer.json'), '{}');
  mkdirSync(join(huge, 'app/Models'), { recursive: true });
  for (let i = 0; i <= 20000; i += 1) writeFileSync(join(huge, 'app/Models', `M${i}.php`), '');
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, huge, 'app/');
  await page.locator(treeRow('artisan')).dblclick();
  await page.waitForSelector('.tab:has(.tab__title:text-is("artisan"))');
  await runAction(page, 'analyze project', 'Analyze project');
  const choice = page.locator('[data-test=analysis-choice]:has-text("laravel")');
  const summary = page.locator('[data-test=analysis-summary]');
  await Promise.race([choice.waitFor({ timeout: 60_000 }), summary.waitFor({ timeout: 60_000 })]);
  if (await choice.count()) await choice.click();
  await summary.waitFor({ timeout: 60_000 });
  assert.match(await summary.innerText(), /stopped at the file limit/);
  await page.close();
});

test('the panel opens and closes with Alt+8, and the height it is dragged to is kept', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, join(home, 'plain'), 'docs/');
  const panel = page.locator('[data-test=tool-bottom]:has([data-test=analysis])');
  // The window may come back with the panel of the journey before open: Alt+8 gives it the keys,
  // then hides it.
  if (await panel.count()) {
    await page.keyboard.press('Alt+8');
    await page.waitForFunction(() => document.activeElement?.closest('[data-test=tool-bottom]') !== null);
    await page.keyboard.press('Alt+8');
    await panel.waitFor({ state: 'detached' });
  }
  await page.keyboard.press('Alt+8');
  await panel.waitFor();
  assert.match(await panel.innerText(), /Analyze a project with “Analyze project” to see what it holds\./);

  const before = (await panel.boundingBox()).height;
  const edge = await panel.locator('.tool-window__resize--top').boundingBox();
  await page.mouse.move(edge.x + edge.width / 2, edge.y + edge.height / 2);
  await page.mouse.down();
  await page.mouse.move(edge.x + edge.width / 2, edge.y + edge.height / 2 - 80, { steps: 4 });
  await page.mouse.up();
  const dragged = (await panel.boundingBox()).height;
  assert.ok(Math.abs(dragged - (before + 80)) <= 2, `dragged from ${before} to ${dragged}`);

  await page.keyboard.press('Alt+8');
  await panel.waitFor({ state: 'detached' });
  await page.reload();
  await windowRestored(page);
  await page.keyboard.press('Alt+8');
  await panel.waitFor();
  assert.ok(Math.abs((await panel.boundingBox()).height - dragged) <= 2);
  await page.keyboard.press('Alt+8');
  await panel.waitFor({ state: 'detached' });
  await page.close();
});

test('live rows, a PHP that dies before it answers, and a query stopped while it runs', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'routes/');
  await openProjectFile(page, project);
  await analyzeWith(page, 'laravel');
  await page.click('[data-test=analysis-section]:has-text("Routes")');

  // The section's live rows come from the bridge action its profile names.
  await page.click('[data-test=analysis-live]');
  await page.locator('[data-test=analysis-bridge-title]:text-is("Routes")').waitFor({ timeout: 60_000 });
  await page.locator('[data-test=analysis-bridge-row]:has-text("GET")').waitFor({ timeout: 60_000 });

  // No answer between the markers: PHP's own words are shown.
  await page.click('[data-test=analysis-action]:has-text("Silent")');
  const failure = page.locator('[data-test=analysis-bridge-error]');
  await failure.waitFor({ timeout: 60_000 });
  assert.equal((await failure.innerText()).trim(),
    "The project's PHP did not answer as expected:\nPHP Fatal error:  Class \"Kernel\" not found");

  // A query that would take a minute is stopped from its Stop button.
  await page.click('[data-test=analysis-view-tables]');
  await page.locator('[data-test=analysis-bridge-row]:has-text("users")').waitFor({ timeout: 60_000 });
  await page.click('[data-test=analysis-bridge-sql]');
  await page.keyboard.type('slow');
  await page.keyboard.press('Enter');
  await page.locator('[data-test=analysis-bridge-title]:text-is("Rows of slow")').waitFor();
  await page.click('[data-test=analysis-bridge-stop]', { timeout: 60_000 });
  await page.locator('[data-test=analysis-bridge-error]:text-is("Stopped.")').waitFor({ timeout: 60_000 });
  assert.equal(await page.locator('[data-test=analysis-bridge-stop]').count(), 0);

  await page.click('[data-test=analysis-bridge-back]');
  await page.locator('[data-test=analysis-section]').first().waitFor();
  await page.close();
});

test('the PHP that the user picks runs the console, and one that is gone did not run', async () => {
  const legacy = join(home, 'legacy');
  write(join(legacy, 'artisan'), "<?php\necho 'legacy artisan' . PHP_EOL;\n");
  write(join(legacy, 'composer.json'), '{"require": {"php": "^7.4 || ^8.0"}}');
  write(join(legacy, 'routes/web.php'), '<?php\n');
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, legacy, 'routes/');
  await openProjectFile(page, legacy);
  await analyzeWith(page, 'laravel');
  const choice = page.locator('[data-test=analysis-php-choice]');
  await choice.waitFor({ timeout: 60_000 });
  const reason = page.locator('[data-test=analysis-php-reason]');
  assert.equal(await reason.innerText(), 'meets composer.json');
  const debian = await choice.inputValue();

  // An older PHP installed after the first look is found when the user looks again.
  const old = join(home, '.phpenv/versions/7.4.33/bin/php');
  write(old, '#!/bin/sh\nif [ "$1" = -r ]; then echo 7.4.33; exit 0; fi\necho "old php $*"\n');
  chmodSync(old, 0o755);
  await page.click('[data-test=analysis-php-refresh]');
  await choice.locator(`option[value="${old}"]`).waitFor({ state: 'attached', timeout: 60_000 });
  assert.equal(await choice.inputValue(), debian);
  assert.equal(await reason.innerText(), 'meets composer.json');

  await choice.selectOption(old);
  assert.equal(await reason.innerText(), 'your choice');
  const runs = page.locator('[data-test=analysis-run]');
  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('about');
  await page.keyboard.press('Enter');
  await runs.last().locator('text=/ok in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await runs.last().innerText(), /old php artisan about/);
  assert.equal(await runs.last().locator('.analysis__run').getAttribute('title'), `${old} artisan about`);

  // The picked PHP is removed: the run says so instead of pretending.
  rmSync(old);
  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('about');
  await page.keyboard.press('Enter');
  await runs.last().locator('text=did not run').waitFor({ timeout: 60_000 });
  assert.match(await runs.last().innerText(), new RegExp(`Could not run the PHP ${old.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\.`));
  await page.close();
});

test('a console command that fails says how it exited, and query rows page by a hundred', async () => {
  const ledger = join(home, 'ledger');
  write(join(ledger, 'artisan'), "<?php\nfwrite(STDERR, 'no such command' . PHP_EOL);\nexit(3);\n");
  write(join(ledger, 'composer.json'), '{"require": {"php": "^8.1"}}');
  write(join(ledger, 'routes/web.php'), '<?php\n');
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, ledger, 'routes/');
  await openProjectFile(page, ledger);
  await analyzeWith(page, 'laravel');
  await page.locator('[data-test=analysis-php-choice]').waitFor({ timeout: 60_000 });

  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('nope');
  await page.keyboard.press('Enter');
  const run = page.locator('[data-test=analysis-run]').last();
  await run.locator('text=/exited with 3 in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await run.innerText(), /no such command/);

  await page.click('[data-test=analysis-view-tables]');
  await page.locator('[data-test=analysis-bridge-row]:has-text("users")').waitFor({ timeout: 60_000 });
  await page.click('[data-test=analysis-bridge-sql]');
  await page.keyboard.type('logs');
  await page.keyboard.press('Enter');
  const rows = page.locator('[data-test=analysis-bridge-row]');
  const first = async () => (await rows.first().innerText()).split('\t')[0].trim();
  await page.locator('[data-test=analysis-bridge-row]:has-text("entry 100")').waitFor({ timeout: 60_000 });
  assert.equal(await rows.count(), 100);
  assert.equal(await first(), '1');
  const previous = page.getByRole('button', { name: 'Previous' });
  const next = page.getByRole('button', { name: 'Next 100' });
  assert.equal(await previous.isDisabled(), true);

  await next.click();
  await page.locator('[data-test=analysis-bridge-row]:has-text("entry 200")').waitFor({ timeout: 60_000 });
  assert.equal(await first(), '101');
  await next.click();
  await page.locator('[data-test=analysis-bridge-row]:has-text("entry 250")').waitFor({ timeout: 60_000 });
  assert.equal(await rows.count(), 50);
  assert.equal(await first(), '201');
  // The last page is short: there is nothing after it.
  assert.equal(await next.isDisabled(), true);
  await previous.click();
  await page.locator('[data-test=analysis-bridge-row]:has-text("entry 200")').waitFor({ timeout: 60_000 });
  assert.equal(await first(), '101');
  assert.equal(await previous.isDisabled(), false);
  await page.close();
});
