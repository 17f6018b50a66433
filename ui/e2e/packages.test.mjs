// Packages as a user meets them, against the real back end, real minisign signatures, real npm
// and a catalogue and npm registry of the test on 127.0.0.1: the packages dialog opens from the
// menu and from "Find action", lists the signed catalogue, refuses a package whose file does not
// match it, installs one whose language server lives in its npm dependencies (so the server runs
// only when those were installed first), offers and makes an update, and removes the package.
// A theme package's theme is chosen from the View menu and colours the window; the keymap package
// the settings name binds its keys once installed; a catalogue whose signature does not verify is
// refused with the reason.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { join, normalize } from 'node:path';
import { after, before, test } from 'node:test';

import { clickMenu, freshHome, launchBrowser, menuEntry, openProject, removeHome, runAction, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let catalogue;
let registry;
const servers = [];

// A language server small enough to read: it answers the handshake and, for every opened
// document, publishes one diagnostic naming the version of the package that runs it.
const SERVER_JS = `
let buffer = Buffer.alloc(0);
const send = (message) => {
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message }));
  process.stdout.write('Content-Length: ' + body.length + '\\r\\n\\r\\n');
  process.stdout.write(body);
};
process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf('\\r\\n\\r\\n');
    if (end < 0) return;
    const length = Number(/Content-Length: (\\d+)/i.exec(buffer.subarray(0, end).toString())[1]);
    if (buffer.length < end + 4 + length) return;
    const message = JSON.parse(buffer.subarray(end + 4, end + 4 + length).toString());
    buffer = buffer.subarray(end + 4 + length);
    if (message.method === 'initialize') send({ id: message.id, result: { capabilities: { textDocumentSync: 1 } } });
    else if (message.method === 'shutdown') send({ id: message.id, result: null });
    else if (message.method === 'exit') process.exit(0);
    else if (message.method === 'textDocument/didOpen')
      send({ method: 'textDocument/publishDiagnostics', params: { uri: message.params.textDocument.uri, diagnostics: [
        { range: { start: { line: 0, character: 0 }, end: { line: 0, character: 4 } }, severity: 2, message: 'fixture server ' + process.argv[2] },
      ] } });
  }
});
`;

function run(program, args, options = {}) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// Serves the files below `root`; a folder that has a ".json" file beside it answers that file,
// as a registry answers a package's document at the package's name.
function fileServer(root, tls) {
  const handler = (request, response) => {
    let path = normalize(join(root, decodeURIComponent(request.url.split('?')[0])));
    if (existsSync(`${path}.json`)) path = `${path}.json`;
    try {
      if (!path.startsWith(root) || !statSync(path).isFile()) throw new Error('not a file');
      response.writeHead(200).end(readFileSync(path));
    } catch {
      response.writeHead(404).end();
    }
  };
  const server = tls ? createHttpsServer(tls, handler) : createHttpServer(handler);
  servers.push(server);
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve(`${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}`)),
  );
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The npm registry of the test: one package, "uvo-fixture-server", holding the server.
function writeRegistry(root, base) {
  const source = join(home, 'npm-src');
  mkdirSync(join(source, 'package'), { recursive: true });
  writeFileSync(join(source, 'package', 'package.json'), JSON.stringify({ name: 'uvo-fixture-server', version: '1.0.0' }));
  writeFileSync(join(source, 'package', 'server.js'), SERVER_JS);
  mkdirSync(join(root, 'uvo-fixture-server', '-'), { recursive: true });
  const tarball = join(root, 'uvo-fixture-server', '-', 'uvo-fixture-server-1.0.0.tgz');
  run('tar', ['-czf', tarball, '-C', source, 'package']);
  const bytes = readFileSync(tarball);
  const version = {
    name: 'uvo-fixture-server',
    version: '1.0.0',
    dist: {
      tarball: `${base}/uvo-fixture-server/-/uvo-fixture-server-1.0.0.tgz`,
      shasum: createHash('sha1').update(bytes).digest('hex'),
      integrity: 'sha512-' + createHash('sha512').update(bytes).digest('base64'),
    },
  };
  writeFileSync(
    join(root, 'uvo-fixture-server.json'),
    JSON.stringify({ name: 'uvo-fixture-server', 'dist-tags': { latest: '1.0.0' }, versions: { '1.0.0': version } }),
  );
}

// A theme package and a keymap package, their files written below `root`; the catalogue's
// entries for them.
const THEME = { name: 'Fixture Dusk', type: 'dark', ui: { bg: '#123456', accent: '#e0a940' }, editor: { bg: '#123456' } };
const KEYS = [{ keys: 'ctrl+shift+f9', command: 'app.packages' }];
function contributionPackages(root) {
  const entry = (id, type, name, files) => {
    mkdirSync(join(root, id, '1'), { recursive: true });
    for (const [path, text] of Object.entries(files)) writeFileSync(join(root, id, '1', path), text);
    const list = Object.entries(files).map(([path, text]) => ({ path, size: Buffer.byteLength(text), sha256: sha256(text) }));
    return { id, version: '1', type, name, files: list };
  };
  return [
    entry('fixture-theme', 'theme', 'Fixture theme', {
      'package.json': JSON.stringify({ name: 'fixture-theme', themes: ['dusk.json'] }),
      'dusk.json': `// a dark theme\n${JSON.stringify(THEME)}`,
    }),
    entry('fixture-keys', 'keymap', 'Fixture keys', {
      'package.json': JSON.stringify({ name: 'fixture-keys', keymap: { windows: 'windows.json', linux: 'linux.json' } }),
      'linux.json': JSON.stringify(KEYS),
      'windows.json': '[]',
    }),
  ];
}

// The catalogue: "fixture-lang" at `version` (its manifest declares the server, run by node from
// its npm dependencies) and "broken", whose one file is not the one the catalogue describes.
function writeCatalogue(root, keyDir, version) {
  const manifest = JSON.stringify({
    name: 'fixture-lang',
    servers: [{ id: 'fixture', languages: ['python'], command: ['node', '${runtime}/node_modules/uvo-fixture-server/server.js', version] }],
    npm: { 'uvo-fixture-server': '1.0.0' },
  });
  mkdirSync(join(root, 'fixture-lang', version), { recursive: true });
  writeFileSync(join(root, 'fixture-lang', version, 'package.json'), manifest);
  mkdirSync(join(root, 'broken', '1'), { recursive: true });
  writeFileSync(join(root, 'broken', '1', 'data.txt'), 'what was published\n');
  const index = JSON.stringify({
    packages: [
      ...contributionPackages(root),
      {
        id: 'fixture-lang',
        version,
        type: 'language',
        name: { en: 'Fixture language', 'pt-BR': 'Linguagem de teste' },
        description: 'A language server that lives in its npm dependencies.',
        files: [{ path: 'package.json', size: Buffer.byteLength(manifest), sha256: sha256(manifest) }],
      },
      {
        id: 'broken',
        version: '1',
        type: 'theme',
        name: 'Broken package',
        files: [{ path: 'data.txt', size: 19, sha256: sha256('what was signed!!!\n') }],
      },
    ],
  });
  writeFileSync(join(root, 'index.json'), index);
  run('minisign', ['-S', '-s', join(keyDir, 'k.key'), '-m', join(root, 'index.json'), '-x', join(keyDir, 'out.sig'), '-t', 'catalogue']);
  writeFileSync(join(root, 'index.json.sig'), readFileSync(join(keyDir, 'out.sig')).toString('base64'));
}

before(async () => {
  home = freshHome('packages');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'main.py'), 'print("hello")\n');
  const keyDir = join(home, 'key');
  mkdirSync(keyDir);
  run('minisign', ['-G', '-W', '-p', join(keyDir, 'k.pub'), '-s', join(keyDir, 'k.key')]);
  run('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(keyDir, 'tls.key'), '-out', join(keyDir, 'tls.crt'),
  ]);
  catalogue = join(home, 'catalogue');
  mkdirSync(catalogue);
  const source = await fileServer(catalogue, { key: readFileSync(join(keyDir, 'tls.key')), cert: readFileSync(join(keyDir, 'tls.crt')) });
  writeCatalogue(catalogue, keyDir, '1.0');
  registry = join(home, 'registry');
  mkdirSync(registry);
  const registryAddress = await fileServer(registry, null);
  writeRegistry(registry, registryAddress);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ packages_source: source, keymap_profile: 'fixture-keys' }));
  ({ child: backend, address } = await startBackend(home, [], {
    UVO_TEST_PACKAGES_KEY: readFileSync(join(keyDir, 'k.pub')).toString('base64'),
    UVO_TEST_PACKAGES_CA: join(keyDir, 'tls.crt'),
    npm_config_registry: `${registryAddress}/`,
    npm_config_cache: join(home, 'npm-cache'),
    npm_config_userconfig: join(home, 'npmrc'),
  }));
  context = await launchBrowser(home);
  context.keyDir = keyDir;
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  for (const server of servers) server.close();
  removeHome(home);
});

const card = (page, id) => page.locator(`[data-test=packages] .card[data-package="${id}"]`);

test('packages are listed from the signed catalogue, installed with their npm dependencies, updated and removed', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  const packagesFolder = join(home, 'data', 'com.quenlow.uvorudi', 'Packages');

  // From the File menu; Escape closes it.
  await clickMenu(page, 'File', 'Packages…');
  const dialog = page.locator('[data-test=packages]');
  await card(page, 'fixture-lang').waitFor({ timeout: 60_000 });
  assert.match(await card(page, 'fixture-lang').textContent(), /Fixture language.*Language.*1\.0.*lives in its npm dependencies/s);
  assert.match(await page.locator('[data-test=packages-node]').textContent(), /^Node\.js \d+\.\d+\.\d+ \(.+node\)$/);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // From "Find action".
  await runAction(page, 'packages', 'Packages…');
  await card(page, 'broken').waitFor({ timeout: 60_000 });

  // A file that differs from what was signed is refused, and nothing is installed.
  await card(page, 'broken').getByRole('button', { name: 'Install' }).click();
  await card(page, 'broken')
    .locator('[data-test=package-error]')
    .getByText('Could not install broken: data.txt does not match the catalog')
    .waitFor({ timeout: 60_000 });
  assert.equal(existsSync(join(packagesFolder, 'broken')), false);

  // Installing the language package runs npm for its dependencies; its server comes from them.
  await card(page, 'fixture-lang').getByRole('button', { name: 'Install' }).click();
  await card(page, 'fixture-lang').getByText('1.0 installed').waitFor({ timeout: 120_000 });
  assert.equal(await card(page, 'fixture-lang').locator('[data-test=package-error]').count(), 0);
  assert.ok(existsSync(join(packagesFolder, 'runtime', 'fixture-lang', 'node_modules', 'uvo-fixture-server', 'server.js')));
  await dialog.getByRole('tab', { name: 'Installed' }).click();
  assert.deepEqual(await dialog.locator('.card').evaluateAll((cards) => cards.map((c) => c.dataset.package)), ['fixture-lang']);
  await dialog.getByRole('button', { name: 'Close', exact: true }).click();

  // The server runs for a Python file: its diagnostic is in the problems tool.
  await page.dblclick(`.row[data-path="${join(project, 'main.py')}"]`);
  await page.keyboard.press('Alt+6');
  const problems = page.locator('[data-test=problems]');
  await problems.locator('[data-test=problem]', { hasText: 'fixture server 1.0' }).waitFor({ timeout: 60_000 });

  // A newer version in the catalogue is offered as an update, and the update runs the new server.
  writeCatalogue(catalogue, context.keyDir, '1.1');
  await runAction(page, 'packages', 'Packages…');
  await card(page, 'fixture-lang').getByText('1.0 installed, 1.1 available').waitFor({ timeout: 60_000 });
  await card(page, 'fixture-lang').getByRole('button', { name: 'Update' }).click();
  await card(page, 'fixture-lang').getByText('1.1 installed').waitFor({ timeout: 120_000 });
  await page.keyboard.press('Escape');
  await problems.locator('[data-test=problem]', { hasText: 'fixture server 1.1' }).waitFor({ timeout: 60_000 });

  // Removing it stops its server and deletes its folders.
  await runAction(page, 'packages', 'Packages…');
  await dialog.getByRole('tab', { name: 'Installed' }).click();
  await card(page, 'fixture-lang').getByRole('button', { name: 'Remove' }).click();
  await dialog.getByText('No package is installed.').waitFor({ timeout: 60_000 });
  assert.equal(existsSync(join(packagesFolder, 'fixture-lang')), false);
  assert.equal(existsSync(join(packagesFolder, 'runtime', 'fixture-lang')), false);
  await page.keyboard.press('Escape');
  await problems.getByText('No problems in the open files.').waitFor({ timeout: 60_000 });
  await page.close();
});

test('a theme package colours the window once chosen and the chosen keymap package binds its keys', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  const dialog = page.locator('[data-test=packages]');
  const ground = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim());

  // Before the keymap package is installed its key does nothing.
  await page.keyboard.press('Control+Shift+F9');
  await page.waitForTimeout(300);
  assert.equal(await dialog.count(), 0);

  await runAction(page, 'packages', 'Packages…');
  for (const id of ['fixture-theme', 'fixture-keys']) {
    await card(page, id).getByRole('button', { name: 'Install' }).click();
    await card(page, id).getByText('1 installed').waitFor({ timeout: 60_000 });
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // The theme is offered with the built-in ones and applies when chosen.
  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('View')}`);
  await page.hover(`.menu--sub ${menuEntry('Theme')}`);
  await page.click(`.menu--sub .menu--sub ${menuEntry('Fixture Dusk')}`);
  await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() === '#123456');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');

  // The keymap's key now opens the packages dialog.
  await page.keyboard.press('Control+Shift+F9');
  await dialog.waitFor({ timeout: 60_000 });

  // Removing the theme package takes its theme away: the window falls back to the default one.
  await dialog.getByRole('tab', { name: 'Installed' }).click();
  await card(page, 'fixture-theme').getByRole('button', { name: 'Remove' }).click();
  await card(page, 'fixture-theme').waitFor({ state: 'detached', timeout: 60_000 });
  await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() !== '#123456');
  assert.notEqual(await ground(), '#123456');
  await page.keyboard.press('Escape');
  await page.close();
});

test('a catalogue whose signature does not verify is refused, and the dialog says why', async () => {
  // The catalogue changed after it was signed.
  writeCatalogue(catalogue, context.keyDir, '1.1');
  writeFileSync(join(catalogue, 'index.json'), readFileSync(join(catalogue, 'index.json'), 'utf8').replace('Fixture language', 'Fixture languagf'));
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await runAction(page, 'packages', 'Packages…');
  const error = page.locator('[data-test=packages] [data-test=packages-error]');
  await error.waitFor({ timeout: 60_000 });
  assert.match(await error.textContent(), /^Could not read the list of packages: .*signature/i);
  assert.equal(await page.locator('[data-test=packages] .card').count(), 0);
  await page.keyboard.press('Escape');
  await page.close();
});
