// The PHP rename of a class in a server folder, in Debian's Chromium against the real back end and
// a real sshd on a loopback port: the folder is added through the connections panel, a file opens
// from the tree, the class under the caret is renamed through the dialog, and on the server the
// other file is rewritten and the class's own file takes the new name.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { editorShows, freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;

const invoice = `<?php
namespace App;

class Invoice
{
    public function total(): int
    {
        return 1;
    }
}
`;

const pay = `<?php
namespace App;

class Pay
{
    public function run(): int
    {
        $invoice = new Invoice();
        return $invoice->total();
    }
}
`;

before(async () => {
  home = freshHome('rename-ssh');
  ({ server, userKey } = await serverWithUserKey(home));
  served = join(home, 'served-shop');
  mkdirSync(served, { recursive: true });
  writeFileSync(join(served, 'composer.json'), '{"autoload": {"psr-4": {"App\\\\": ""}}}\n');
  writeFileSync(join(served, 'Invoice.php'), invoice);
  writeFileSync(join(served, 'Pay.php'), pay);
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
const treeRow = (name) => `[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/served-shop/${name}"]`;

async function waitFor(check, what) {
  for (let i = 0; i < 600 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(check(), what);
}

test('a class in a server folder is renamed, and its file with it', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served });
  await page.waitForSelector(treeRow('Pay.php'), { timeout: 60_000 });
  await page.locator(treeRow('Pay.php')).dblclick();
  await page.waitForSelector('.cm-content >> text=new Invoice()');

  // The caret on "Invoice" of "new Invoice()", through "Go to line".
  await page.keyboard.press('Control+g');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('8:26');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=caret] >> text=8:26');

  await runAction(page, 'rename in the php', 'Rename in the PHP project…');
  const dialog = page.locator('[data-test=php-rename]');
  await dialog.waitFor();
  // The new name first, then the plan for it.
  await page.locator('[data-test=rename-name]').focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Bill');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=rename-hit]', { timeout: 60_000 });
  assert.equal(await page.locator('[data-test=rename-hit]').count(), 2);
  assert.equal(await page.locator('[data-test=rename-file]').isChecked(), true);
  // A file of the new name already on the server, seen in its folder, stops the rename.
  writeFileSync(join(served, 'Bill.php'), '<?php\n');
  await page.click('[data-test=rename-apply]');
  await page.locator('[data-test=rename-problem]', { hasText: 'A file named Bill.php already exists beside the class file.' }).waitFor();
  assert.equal(readFileSync(join(served, 'Invoice.php'), 'utf8'), invoice);
  // Gone again, the name typed anew goes through.
  unlinkSync(join(served, 'Bill.php'));
  await page.locator('[data-test=rename-name]').focus();
  await page.keyboard.press('End');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('l');
  await page.locator('[data-test=rename-problem]').waitFor({ state: 'detached' });
  await page.click('[data-test=rename-apply]');
  await dialog.waitFor({ state: 'detached' });

  // The open tab changed in its editor; on the server the class file was rewritten and renamed.
  await editorShows(page, { lines: pay.replace('new Invoice()', 'new Bill()').trimEnd().split('\n').concat(['']) });
  await page.getByText('Renamed: 2 changes in 2 files.').waitFor();
  await waitFor(() => existsSync(join(served, 'Bill.php')), 'Bill.php on the server');
  assert.equal(existsSync(join(served, 'Invoice.php')), false);
  assert.equal(readFileSync(join(served, 'Bill.php'), 'utf8'), invoice.replace('class Invoice', 'class Bill'));
  execFileSync('/usr/bin/php', ['-l', join(served, 'Bill.php')], { stdio: 'ignore' });
  await page.waitForSelector(treeRow('Bill.php'), { timeout: 60_000 });
});
