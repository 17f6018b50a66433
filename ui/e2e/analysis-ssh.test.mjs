// The project analysis over SSH as a user meets it, in Debian's Chromium against the real back
// end, Debian's php and a real sshd on a loopback port: a connection is added in the panel, a
// server project is analyzed from its file, and its console runs; where the project folder's
// owner is not the login user (as root, the folder is given to "nobody") the panel first asks
// "Run PHP as whom?". The package's bridge answers from the server, a row opens its server file,
// and a project folder removed from the server is named when the project is analyzed again.

import assert from 'node:assert/strict';
import { chmodSync, chownSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;

const PROFILE = {
  id: 'laravel',
  name: { en: 'Laravel' },
  detect: { files: ['artisan', 'composer.json'] },
  version: [{ lock: { file: 'composer.lock', name: 'laravel/framework' } }],
  sections: [
    { id: 'routes', name: 'Routes', source: { kind: 'matches', include: ['routes/*.php'], regex: "Route::(get|post)\\('([^']*)'", name: '$2' } },
    { id: 'models', name: 'Models', source: { kind: 'files', include: ['app/Models/*.php'], match: 'extends Model', line: '^class' } },
  ],
  // The project has no database or queues to look at: only its information is offered.
  runtime: { kind: 'php', console: ['artisan'], consoleName: 'Artisan', features: ['info'] },
};

// The package's bridge, which reaches the server inside the command line.
const BRIDGE = `<?php
$action = $argv[1] ?? '';
$out = $action === 'info' ? ['framework' => 'Laravel', 'folder' => basename(getcwd()), 'zlib' => function_exists('gzinflate') ? 'yes' : 'no'] : ['error' => 'unknown'];
echo "@@UVO@@" . json_encode($out) . "@@UVO@@\n";
`;

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  home = freshHome('analysis-ssh');
  const pkg = join(home, 'data/com.quenlow.uvorudi/Packages/laravel');
  write(join(pkg, '.uvo-package.json'), '{"version": "1.0.0"}');
  write(join(pkg, 'package.json'), '{"type": "analyzer", "analyzer": "rules.json", "bridge": "bridge.php"}');
  write(join(pkg, 'rules.json'), JSON.stringify(PROFILE));
  write(join(pkg, 'bridge.php'), BRIDGE);
  ({ server, userKey } = await serverWithUserKey(home));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

test('a project on a server is analyzed over SSH, its PHP runs as the user chosen, its bridge answers and a vanished folder is named', async () => {
  // The folder belongs to another user than the one logged in, so the panel asks.
  // Only root can give the folder to another user; the journey needs that, so it fails without.
  assert.equal(process.getuid?.(), 0, 'giving the project folder to another user needs root');
  const root = true;
  // "nobody" runs PHP in the folder too, so it must be able to pass through the home.
  chmodSync(home, 0o711);
  const owned = join(home, 'served-shop');
  write(join(owned, 'artisan'), "<?php\necho 'server artisan ' . implode(' ', array_slice($argv, 1)) . ' as ' . posix_getpwuid(posix_geteuid())['name'] . PHP_EOL;\n");
  write(join(owned, 'composer.json'), '{"require": {"php": ">=7.4"}}');
  write(join(owned, 'composer.lock'), '{"packages": [{"name": "laravel/framework", "version": "v10.0.0"}]}');
  write(join(owned, 'routes/web.php'), "<?php\nRoute::get('/a', fn () => 1);\nRoute::post('/b', fn () => 2);\n");
  if (root) {
    const chownAll = (path) => {
      chownSync(path, 65534, 65534);
      if (statSync(path).isDirectory()) for (const name of readdirSync(path)) chownAll(join(path, name));
    };
    chownAll(owned);
  }
  const user = process.env.USER || 'root';

  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user, port: server.port, keyPath: userKey.path, startFolder: owned });
  // The server's file, in front, so that the analysis starts from there.
  const served = `[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/served-shop/artisan"]`;
  await page.waitForSelector(served, { timeout: 60_000 });
  await page.locator(served).dblclick();
  await page.waitForSelector('.tab:has(.tab__title:text-is("artisan"))', { timeout: 60_000 });

  await runAction(page, 'analyze project', 'Analyze project');
  const summary = page.locator('[data-test=analysis-summary]:has-text("Version 10.0.0")');
  // Over SSH on a busy machine the first analysis waits for the connection's other work.
  await summary.waitFor({ timeout: 60000 });
  assert.match(await summary.innerText(), /Version 10\.0\.0/);
  const sections = await page.locator('[data-test=analysis-section]').allInnerTexts();
  assert.deepEqual(sections.map((s) => s.trim()), ['Routes (2)', 'Models (0)']);
  await page.locator('[data-test=analysis-php-choice]').waitFor({ timeout: 60_000 });

  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('route:list');
  await page.keyboard.press('Enter');
  if (root) {
    const ask = page.locator('[data-test=analysis-run-as]');
    await ask.waitFor({ timeout: 60_000 });
    assert.match(await ask.innerText(), /Run PHP as whom\?/);
    assert.match(await ask.innerText(), /The folder’s owner \(nobody\)/);
    await ask.getByRole('button', { name: `The connected user (${user})` }).click();
  }
  const run = page.locator('[data-test=analysis-run]').last();
  await run.locator('text=/ok in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await run.innerText(), new RegExp(`server artisan route:list as ${user}`));
  const runsAs = page.locator('[data-test=analysis-runs-as]');
  assert.match(await runsAs.innerText(), new RegExp(`runs as ${user}`));

  // Asked again: Cancel runs nothing, and the folder's owner runs it as that user.
  await runsAs.getByRole('button', { name: 'Change' }).click();
  const runs = page.locator('[data-test=analysis-run]');
  const ask = page.locator('[data-test=analysis-run-as]');
  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('about');
  await page.keyboard.press('Enter');
  await ask.waitFor({ timeout: 60_000 });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'detached' });
  await runs.last().locator('text=not run: nobody was chosen to run PHP').waitFor({ timeout: 60_000 });
  await page.click('[data-test=analysis-console]');
  await page.keyboard.type('about');
  await page.keyboard.press('Enter');
  await ask.waitFor({ timeout: 60_000 });
  await ask.getByRole('button', { name: 'The folder’s owner (nobody)' }).click();
  await runs.last().locator('text=/ok in \\d+ ms/').waitFor({ timeout: 60_000 });
  assert.match(await runs.last().innerText(), /server artisan about as nobody/);
  assert.match(await runsAs.innerText(), /runs as nobody/);

  // The bridge script runs in the server's project without a file put there.
  assert.equal(await page.locator('[data-test=analysis-view-tables], [data-test=analysis-view-queues]').count(), 0);
  await page.click('[data-test=analysis-view-info]');
  const rows = page.locator('[data-test=analysis-bridge-row]');
  await rows.first().waitFor({ timeout: 60_000 });
  assert.deepEqual((await rows.allInnerTexts()).map((r) => r.split('\t').map((c) => c.trim())),
    [['framework', 'Laravel'], ['folder', 'served-shop'], ['zlib', 'yes']]);
  assert.deepEqual(readdirSync(owned).sort(), ['artisan', 'composer.json', 'composer.lock', 'routes']);
  await page.click('[data-test=analysis-bridge-back]');

  // A route's row opens the server file at its line.
  await page.click('[data-test=analysis-section]:has-text("Routes")');
  await page.click('[data-test=analysis-item]:has-text("/b")');
  await page.waitForSelector('.tab.tab--active:has(.tab__title:text-is("web.php"))', { timeout: 60_000 });
  await page.waitForSelector('[data-test=caret] >> text=3:1', { timeout: 60_000 });

  // The project folder is gone from the server: analyzing again says so.
  rmSync(owned, { recursive: true, force: true });
  await page.click('[data-test=analysis-refresh]');
  const error = page.locator('[data-test=analysis-error]');
  await error.waitFor({ timeout: 60_000 });
  assert.equal(await error.innerText(), `The folder ${owned} does not exist (or does not open) on the server.`);
  await page.close();
});
