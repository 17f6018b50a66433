// The desktop integration as a user meets it, in Debian's Chromium against the real back end:
// file associations chosen in their dialog and written for the desktop, the one-time offer to
// make the editor the default; an update found on a local HTTPS update server of the test,
// refused while its signature is forged, then offered and installed over the AppImage; this
// version's release notes from the server's change-log page; identifiers turned into kebab case.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { clickMenu, freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('integration');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const toast = (text) => `.toast:has-text(${JSON.stringify(text)})`;

// The actions the palette finds for `words`, by their labels.
async function actionsFound(page, words) {
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type(words);
  await page.waitForSelector('.palette .item, .palette__empty, .palette [data-test=palette-empty]');
  const labels = await page.$$eval('.palette .item .item__label', (items) => items.map((item) => item.textContent.trim()));
  await page.keyboard.press('Escape');
  await page.waitForSelector('.palette__input', { state: 'detached' });
  return labels;
}

test('a start in browser mode logs no error, though the background update check finds no update server', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  // The first check comes about 10 s after the start.
  const checked = page.waitForResponse((response) => response.url().includes('/__ipc/update_check'), { timeout: 60_000 });
  await page.goto(address);
  await windowRestored(page);
  const response = await checked;
  // No update server answers here: the check failed, and said so as an answer, not as an error.
  assert.equal(response.headers()['x-uvo-failed'], '1');
  await page.waitForTimeout(500);
  assert.deepEqual(errors, []);
  await page.close();
});

test('file associations are chosen in their dialog, written for the desktop, and offered as defaults once', async () => {
  const page = await context.newPage();
  const asked = page.waitForResponse((response) => response.url().includes('/__ipc/associations_info'));
  await page.goto(address);
  await windowRestored(page);
  await asked;
  // Not started as an AppImage: nothing to integrate, so no such action.
  assert.ok(!(await actionsFound(page, 'integrate with the system')).includes('Integrate with the system (AppImage)'));

  await runAction(page, 'file associations', 'File associations…');
  await page.waitForSelector('[data-test=assoc-dialog] [data-test=assoc-group-web]');
  // No file-manager context menu exists on this desktop: the dialog offers none and says so.
  assert.equal(await page.locator('[data-test=assoc-dialog] label:has-text("context menu of files and folders")').count(), 0);
  await page.waitForSelector('[data-test=assoc-no-menu]:has-text("adds no entries to the file manager\'s context menu")');
  // Only web and text, no .css, and one extension of our own.
  for (const id of ['data', 'config', 'scripts', 'other']) await page.click(`[data-test=assoc-group-${id}]`);
  await page.click('.assoc__group:has([data-test=assoc-group-web]) >> text=details');
  await page.click('.assoc__ext:text-is(".css")');
  await page.click('[data-test=assoc-extra]');
  await page.keyboard.type('tpl; .TWIG');
  await page.waitForSelector('[data-test=assoc-defaults]:has-text("(0 of 23)")');
  await page.click('[data-test=assoc-apply]');
  await page.waitForSelector(toast('Associations applied: 23 extensions in "Open with".'));
  await page.waitForSelector('[data-test=assoc-dialog]', { state: 'detached' });

  const entry = readFileSync(join(home, 'data/applications/com.quenlow.uvorudi.desktop'), 'utf8');
  assert.match(entry, /^MimeType=.*application\/x-php;/m);
  assert.match(entry, /\.tpl:text\/x-uvorudi-tpl;/);
  assert.doesNotMatch(entry, /\.css:/);
  assert.ok(existsSync(join(home, 'data/applications/mimeinfo.cache')));
  const settings = readFileSync(join(home, 'config/com.quenlow.uvorudi/settings.json'), 'utf8');
  assert.match(settings, /"associations_groups": \["web", "text"\]/);
  assert.match(settings, /"associations_extra": \["\.tpl", "\.twig"\]/);

  // The next start offers the defaults, once.
  await page.reload();
  await page.waitForSelector(toast('Use Uvo Rudi as the default for PHP, web, SQL and JSON?'));
  await page.click(`${toast('Use Uvo Rudi as the default')} button:text-is("Make default")`);
  await page.waitForSelector(toast('Uvo Rudi is now the default for 15 extensions.'));
  const mimeapps = readFileSync(join(home, 'config/mimeapps.list'), 'utf8');
  assert.match(mimeapps, /\[Default Applications\][^[]*application\/x-php=com\.quenlow\.uvorudi\.desktop;/);

  // The dialog now marks the defaults it made.
  await runAction(page, 'file associations', 'File associations…');
  await page.waitForSelector('[data-test=assoc-defaults]:has-text(".php")');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-test=assoc-dialog]', { state: 'detached' });

  await page.reload();
  await windowRestored(page);
  await page.waitForTimeout(1500);
  assert.equal(await page.locator(toast('Use Uvo Rudi as the default')).count(), 0);
  await page.close();
});

const run = (program, args) => execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });

const CHANGELOG = `<!doctype html><html><body>
<section id="v0.8.3"><p class="release__date"> 16 December 2026 </p>
<h3>Editor</h3><ul><li>Convert names with <rudi>editor.toggleCase</rudi> and <b>keep</b> them.</li><li> </li></ul>
</section><section id="v0.8.2"><h3>Old</h3><ul><li>Older notes</li></ul></section></body></html>`;

test('an update is refused while its signature is forged, then offered, installed over the AppImage, and the notes are shown', async () => {
  const updHome = freshHome('updates');
  const keys = join(updHome, 'keys');
  const site = join(updHome, 'site');
  mkdirSync(keys);
  mkdirSync(join(site, 'updates', 'stable'), { recursive: true });
  run('minisign', ['-G', '-W', '-p', join(keys, 'k.pub'), '-s', join(keys, 'k.key')]);
  run('minisign', ['-G', '-W', '-p', join(keys, 'other.pub'), '-s', join(keys, 'other.key')]);
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(keys, 'tls.key'), '-out', join(keys, 'tls.crt')]);
  const installer = '#!/bin/sh\n# Uvo Rudi 0.9.0\nexit 0\n';
  writeFileSync(join(site, 'Uvo.AppImage'), installer);
  writeFileSync(join(site, 'changelog.html'), CHANGELOG);
  const sign = (key) => {
    run('minisign', ['-S', '-s', join(keys, key), '-m', join(site, 'Uvo.AppImage'), '-x', join(keys, 'out.sig')]);
    return readFileSync(join(keys, 'out.sig')).toString('base64');
  };
  const asked = [];
  const server = createServer({ key: readFileSync(join(keys, 'tls.key')), cert: readFileSync(join(keys, 'tls.crt')) }, (req, res) => {
    asked.push(req.url);
    const name = req.url === '/changelog/' ? 'changelog.html' : req.url.slice(1);
    const path = join(site, name);
    if (!existsSync(path)) return res.writeHead(404).end();
    res.writeHead(200).end(readFileSync(path));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const base = `https://127.0.0.1:${server.address().port}`;
  const publish = (key) =>
    writeFileSync(join(site, `updates/stable/linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}.json`),
      JSON.stringify({ version: '0.9.0', notes: 'Faster.', url: `${base}/Uvo.AppImage`, signature: sign(key) }));
  const appImage = join(updHome, 'apps', 'Uvo Rudi.AppImage');
  mkdirSync(join(updHome, 'apps'));
  writeFileSync(appImage, '#!/bin/sh\n# Uvo Rudi 0.8.3\n');
  chmodSync(appImage, 0o755);

  // The test's server, named where only this user can: the program's own configuration folder.
  const configDir = join(updHome, 'config', 'com.quenlow.uvorudi');
  mkdirSync(configDir, { recursive: true });
  const serverFile = join(configDir, 'update-server.json');
  writeFileSync(serverFile, JSON.stringify({
    base, publicKey: readFileSync(join(keys, 'k.pub')).toString('base64'), caFile: join(keys, 'tls.crt'),
  }), { mode: 0o600 });
  chmodSync(serverFile, 0o600);
  // Only the checks asked for here: each asks for the per-target document once.
  writeFileSync(join(configDir, 'settings.json'), JSON.stringify({ update_check: false }));
  const documents = () => asked.splice(0).filter((url) => url.startsWith('/updates/'));
  const target = `/updates/stable/linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}.json`;
  const started = await startBackend(updHome, [], { APPIMAGE: appImage });
  const exited = new Promise((done) => started.child.on('exit', (code) => done(code)));
  // The page loses its back end when the update is installed.
  const updContext = await launchBrowser(updHome, { expectedProblems: [/ERR_CONNECTION_REFUSED|WebSocket|Failed to fetch|net::/] });
  try {
    const page = await updContext.newPage();
    await page.goto(started.address);
    await windowRestored(page);
    // Started as an AppImage: its integration is offered, once the window has asked how it runs.
    let offered = false;
    for (const end = Date.now() + 60_000; !offered && Date.now() < end; ) {
      offered = (await actionsFound(page, 'integrate with the system')).includes('Integrate with the system (AppImage)');
      if (!offered) await page.waitForTimeout(100);
    }
    assert.ok(offered);

    // This version's notes, from the site's change-log page.
    await clickMenu(page, 'Help', 'What is new in this version');
    await page.waitForSelector('[data-test=whats-new] :text("What is new in version 0.8.3")');
    await page.waitForSelector('[data-test=whats-new] .news__date:text-is("16 December 2026")');
    const item = page.locator('[data-test=whats-new] .news__group li').first();
    assert.equal(await item.innerText(), 'Convert names with editor.toggleCase and keep them.');
    assert.equal(await item.locator('code').innerText(), 'editor.toggleCase');
    assert.equal(await item.locator('strong').innerText(), 'keep');
    assert.equal(await page.locator('[data-test=whats-new] .news__group li').count(), 2);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-test=whats-new]', { state: 'detached' });

    // Signed by another key: refused, nothing replaced.
    publish('other.key');
    await runAction(page, 'check for updates', 'Check for updates');
    await page.waitForSelector(toast('The downloaded update is not signed by Uvo and was refused; nothing was installed.'));
    assert.match(readFileSync(appImage, 'utf8'), /0\.8\.3/);
    assert.deepEqual(documents(), [target]);

    publish('k.key');
    await runAction(page, 'check for updates', 'Check for updates');
    await page.waitForSelector(toast('Uvo Rudi 0.9.0 is ready to install.'));
    assert.deepEqual(documents(), [target]);
    await page.click(`${toast('Uvo Rudi 0.9.0 is ready to install.')} button:text-is("Update now")`);
    assert.equal(await exited, 0);
    assert.equal(readFileSync(appImage, 'utf8'), installer);
    await page.close();
  } finally {
    await updContext.close();
    started.child.kill('SIGTERM');
    server.close();
    removeHome(updHome);
  }
});
