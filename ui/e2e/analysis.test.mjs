// The project analysis as a user meets it, in Debian's Chromium against the real back end and
// Debian's php: open a Laravel-style project, analyze it with an installed analysis package,
// read what it found, open a model from its section, and run the framework's console.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { editorShows, freshHome, launchBrowser, openProject, removeHome, runAction, startBackend } from './support.mjs';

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
    { id: 'debug', hidden: true, from: [{ env: 'APP_DEBUG' }] },
  ],
  sections: [
    { id: 'routes', name: 'Routes', source: { kind: 'matches', include: ['routes/*.php'], regex: "Route::(get|post)\\('([^']*)'", name: '$2' } },
    { id: 'models', name: 'Models', source: { kind: 'files', include: ['app/Models/*.php'], match: 'extends Model', line: '^class' } },
  ],
  warnings: [{ when: [{ fact: 'debug', is: 'true' }], message: 'Debug mode is on' }],
  runtime: { kind: 'php', console: ['artisan'], consoleName: 'Artisan' },
};

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  home = freshHome('analysis');
  project = join(home, 'shop');
  write(join(project, 'artisan'), "<?php\necho 'artisan ' . implode(' ', array_slice($argv, 1)) . PHP_EOL;\n");
  write(join(project, 'composer.json'), '{"require": {"php": "^8.1"}}');
  write(join(project, 'composer.lock'), '{"packages": [{"name": "laravel/framework", "version": "v11.3.1"}]}');
  write(join(project, '.env'), 'APP_NAME=Shop\nAPP_DEBUG=true\n');
  write(join(project, 'app/Models/User.php'), '<?php\nnamespace App\\Models;\n\nclass User extends Model {}\n');
  write(join(project, 'app/Models/Post.php'), '<?php\nclass Post extends Model {}\n');
  write(join(project, 'routes/web.php'), "<?php\nRoute::get('/', fn () => 1);\n");
  const pkg = join(home, 'data/com.quenlow.uvorudi/Packages/laravel');
  write(join(pkg, '.uvo-package.json'), '{"version": "1.0.0"}');
  write(join(pkg, 'package.json'), '{"type": "analyzer", "analyzer": "rules.json"}');
  write(join(pkg, 'rules.json'), JSON.stringify(PROFILE));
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
  await summary.waitFor({ timeout: 10000 });
  const text = await summary.innerText();
  assert.match(text, /Laravel/);
  assert.match(text, /Version 11\.3\.1/);
  assert.match(text, /App: Shop/);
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
  await run.locator('text=/ok in \\d+ ms/').waitFor({ timeout: 10000 });
  assert.match(await run.innerText(), /artisan route:list/);
  await page.close();
});
