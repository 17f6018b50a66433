// The PHP rename as a user meets it, in Debian's Chromium against the real back end: the caret
// on a class in one file, the rename from "Find action", the new name typed, the plan listed with
// its grades and applied; the open tab changes in its editor, the other file (and its name) on
// disk. Then a method is renamed the same way, and the class again with its file open in a tab:
// the tab follows the renamed file, and saving it writes there. Last, Shift+F6 in a trait (no
// language server runs) renames a method of the class using it: the names PHP would not take are
// refused as they are typed, a name the class has already by the back end, both before any
// occurrence is listed, and the renamed project passes php -l and runs. And a rename that leaves
// a listed use unchecked says so, and leads back to it; and one whose member a Blade view uses
// says that the view's uses may be missing or uncertain.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { editorShows, eventually, freshHome, launchBrowser, openProject, removeHome, runAction, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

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
  home = freshHome('rename');
  project = join(home, 'shop');
  // The folder picker lists folders: config/ tells that the project's listing has arrived.
  mkdirSync(join(project, 'config'), { recursive: true });
  writeFileSync(join(project, 'composer.json'), '{"autoload": {"psr-4": {"App\\\\": ""}}}\n');
  writeFileSync(join(project, 'Invoice.php'), invoice);
  writeFileSync(join(project, 'Pay.php'), pay);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const row = (path) => `.row[data-path="${path}"]`;

// The caret to a 1-based line and 0-based column through "Go to line" (Ctrl+G).
async function caretTo(page, line, column) {
  await page.keyboard.press('Control+g');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type(`${line}:${column + 1}`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`[data-test=caret] >> text=${line}:${column + 1}`);
}

async function renameTo(page, name) {
  await runAction(page, 'rename in the php', 'Rename in the PHP project…');
  const dialog = page.locator('[data-test=php-rename]');
  await dialog.waitFor();
  const input = page.locator('[data-test=rename-name]');
  await input.focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.type(name);
  // The name first, then the plan for it.
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=rename-hit]');
  return dialog;
}

test('a class and a method are renamed across the project, the class again from its open file', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'config/');
  await page.dblclick(row(join(project, 'Pay.php')));
  await page.waitForSelector('.cm-content >> text=new Invoice()');

  // The caret on "Invoice" of "new Invoice()".
  await caretTo(page, 8, 25);
  const dialog = await renameTo(page, 'Bill');
  assert.match(await page.locator('#rename-title').textContent(), /class App\\Invoice/);
  // Both files are listed, the file under the caret first; every hit here is certain and checked.
  const hits = await page.locator('[data-test=rename-hit]').evaluateAll((els) =>
    els.map((el) => [el.querySelector('.rename__line').textContent, el.querySelector('mark').textContent, el.querySelector('input').checked]),
  );
  assert.deepEqual(hits, [['8', 'Invoice', true], ['4', 'Invoice', true]]);
  assert.equal(await page.locator('[data-test=rename-file]').isChecked(), true);
  await page.click('[data-test=rename-apply]');
  await dialog.waitFor({ state: 'detached' });

  // The open tab changed in its editor; the other file was rewritten and took the new name.
  await editorShows(page, { lines: pay.replace('new Invoice()', 'new Bill()').trimEnd().split('\n').concat(['']) });
  await page.getByText('Renamed: 2 changes in 2 files.').waitFor();
  assert.equal(existsSync(join(project, 'Invoice.php')), false);
  assert.equal(readFileSync(join(project, 'Bill.php'), 'utf8'), invoice.replace('class Invoice', 'class Bill'));

  // The method: the caret on "total" of "$invoice->total()".
  await caretTo(page, 9, 27);
  await renameTo(page, 'sum');
  assert.match(await page.locator('#rename-title').textContent(), /method Bill::total\(\)/);
  await page.keyboard.press('Enter');
  await page.locator('[data-test=php-rename]').waitFor({ state: 'detached' });
  await page.waitForSelector('.cm-content >> text=return $invoice->sum();');
  assert.match(readFileSync(join(project, 'Bill.php'), 'utf8'), /public function sum\(\): int/);

  // The class's own file open in front, the caret on "Bill" of "class Bill".
  await page.waitForSelector(row(join(project, 'Bill.php')));
  await page.dblclick(row(join(project, 'Bill.php')));
  await page.waitForSelector('.tab--active .tab__title:text-is("Bill.php")');
  await caretTo(page, 4, 6);
  await renameTo(page, 'Receipt');
  assert.equal(await page.locator('[data-test=rename-file]').isChecked(), true);
  await page.click('[data-test=rename-apply]');
  await page.locator('[data-test=php-rename]').waitFor({ state: 'detached' });
  // The tab now shows Receipt.php with the edit still to be saved; the file was renamed on disk.
  await page.waitForSelector('.tab--active .tab__title:text-is("Receipt.php")');
  await page.waitForSelector('.cm-content >> text=class Receipt');
  assert.equal(existsSync(join(project, 'Bill.php')), false);
  assert.match(readFileSync(join(project, 'Receipt.php'), 'utf8'), /class Bill\n/);
  // Saving writes the renamed file and never brings the old one back.
  await page.click('.cm-content');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('.tab--active:not(:has(.tab__dirty)) .tab__title:text-is("Receipt.php")');
  await eventually(() => readFileSync(join(project, 'Receipt.php'), 'utf8').includes('class Receipt'));
  assert.match(readFileSync(join(project, 'Receipt.php'), 'utf8'), /class Receipt\n\{\n    public function sum\(\): int/);
  assert.equal(existsSync(join(project, 'Bill.php')), false);
});

const model = `<?php
namespace Shop;

class Model
{
    use HasKey;

    public function getKeyName()
    {
        return 'id';
    }

    public function other()
    {
        return 0;
    }
}
`;

const hasKey = `<?php
namespace Shop;

trait HasKey
{
    public function key()
    {
        return strtoupper($this->getKeyName());
    }
}
`;

const script = `<?php
require __DIR__ . '/HasKey.php';
require __DIR__ . '/Model.php';
echo (new Shop\\Model())->key(), "\\n";
`;

test('Shift+F6 in a trait renames the method of the class using it, refusing names PHP would not take', async () => {
  const shop = join(home, 'traits');
  mkdirSync(join(shop, 'config'), { recursive: true });
  writeFileSync(join(shop, 'composer.json'), '{"autoload": {"psr-4": {"Shop\\\\": ""}}}\n');
  writeFileSync(join(shop, 'Model.php'), model);
  writeFileSync(join(shop, 'HasKey.php'), hasKey);
  writeFileSync(join(shop, 'run.php'), script);
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, shop, 'config/');
  await page.dblclick(row(join(shop, 'HasKey.php')));
  await page.waitForSelector('.cm-content >> text=getKeyName');

  // The caret on "getKeyName" of "$this->getKeyName()"; no language server runs for PHP here.
  await caretTo(page, 8, 35);
  await page.keyboard.press('Shift+F6');
  const dialog = page.locator('[data-test=php-rename]');
  await dialog.waitFor();
  // The dialog asks the name first: nothing is planned or listed yet.
  assert.equal(await page.locator('#rename-title').textContent(), 'Rename getKeyName');
  assert.equal(await page.locator('[data-test=rename-name]').inputValue(), 'getKeyName');
  const input = page.locator('[data-test=rename-name]');
  const apply = page.locator('[data-test=rename-apply]');
  const problem = page.locator('[data-test=rename-problem]');
  const hits = page.locator('[data-test=rename-hit]');

  // Not a PHP name: refused as it is typed, Rename disabled, Enter plans nothing.
  await page.keyboard.press('Control+A');
  await page.keyboard.type('grand total');
  assert.match(await problem.textContent(), /is not a PHP name/);
  assert.equal(await apply.isDisabled(), true);
  await page.keyboard.press('Enter');
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await hits.count(), 0);
  assert.equal(await page.locator('[data-test=rename-ask]').isVisible(), true);

  // A method the class has already: the back end refuses it before searching, so no plan is
  // ever listed; the reason stays beside the name until it changes.
  await page.keyboard.press('Control+A');
  await page.keyboard.type('OTHER');
  assert.equal(await problem.count(), 0);
  await page.click('[data-test=rename-apply]');
  await page.waitForSelector('[data-test=rename-problem] >> text=already taken');
  assert.equal(await hits.count(), 0);
  assert.equal(await apply.isDisabled(), true);
  assert.equal(await page.locator('#rename-title').textContent(), 'Rename getKeyName');

  await input.focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('primaryKey');
  assert.equal(await problem.count(), 0);
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=rename-hit]');
  assert.match(await page.locator('#rename-title').textContent(), /method Model::getKeyName\(\)/);
  const listed = await hits.evaluateAll((els) =>
    els.map((el) => [el.querySelector('.rename__line').textContent, el.querySelector('.rename__grade').textContent, el.querySelector('input').checked]),
  );
  // The trait's call first (the file under the caret), then the declaration: both certain.
  assert.deepEqual(listed, [['8', 'certain', true], ['8', 'certain', true]]);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForSelector('.cm-content >> text=$this->primaryKey()');
  await page.click('.cm-content');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('.tab--active:not(:has(.tab__dirty)) .tab__title:text-is("HasKey.php")');
  await eventually(() => readFileSync(join(shop, 'HasKey.php'), 'utf8').includes('primaryKey'));

  assert.match(readFileSync(join(shop, 'Model.php'), 'utf8'), /public function primaryKey\(\)/);
  for (const file of ['Model.php', 'HasKey.php', 'run.php']) {
    const lint = spawnSync('php', ['-l', join(shop, file)], { encoding: 'utf8' });
    assert.equal(lint.status, 0, lint.stdout + lint.stderr);
  }
  const run = spawnSync('php', [join(shop, 'run.php')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.equal(run.stdout, 'ID\n');
});

const money = `<?php
namespace Bank;

class Money
{
    public function cents(): int
    {
        return 250;
    }
}
`;

// $m has no type: PHP alone knows at run time what it holds, so the call is not graded certain.
const show = `<?php
namespace Bank;

function show($m)
{
    return $m->cents();
}
`;

const runShow = `<?php
require __DIR__ . '/Money.php';
require __DIR__ . '/show.php';
echo Bank\\show(new Bank\\Money()), "\\n";
`;

// A project of Money.php and the given files (path: text), open in a new page with Money.php in
// its editor.
async function openMoneyProject(root, files) {
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'composer.json'), '{"autoload": {"psr-4": {"Bank\\\\": ""}}}\n');
  writeFileSync(join(root, 'Money.php'), money);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(join(root, path, '..'), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, root, 'config/');
  await page.dblclick(row(join(root, 'Money.php')));
  await page.waitForSelector('.cm-content >> text=public function cents');
  return page;
}

// Shift+F6 on "cents" of its declaration, the new name and Enter: the dialog with the plan.
async function planCentsAs(page, name) {
  await caretTo(page, 6, 22);
  await page.keyboard.press('Shift+F6');
  const dialog = page.locator('[data-test=php-rename]');
  await dialog.waitFor();
  await page.keyboard.press('Control+A');
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=rename-hit]');
  return dialog;
}

test('a rename that leaves listed uses unchanged says how many and leads back to them', async () => {
  const bank = join(home, 'bank');
  const page = await openMoneyProject(bank, { 'show.php': show, 'run.php': runShow });

  // Shift+F6 on "cents" of its declaration, the new name, Enter to plan and Enter to apply what
  // the dialog checked: the certain declaration, not the call on the untyped $m.
  const dialog = await planCentsAs(page, 'amount');
  const listed = await page.locator('[data-test=rename-hit]').evaluateAll((els) =>
    els.map((el) => [el.querySelector('.rename__line').textContent, el.querySelector('input').checked]),
  );
  assert.deepEqual(listed, [['6', true], ['6', false]]);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForSelector('.cm-content >> text=public function amount');

  // Not a bare success: the sentence counts the use left and offers the way back to it.
  const toast = page.locator('.toast', { hasText: '1 possible use was left unchanged' });
  await toast.waitFor();
  assert.match(await toast.textContent(), /Renamed: 1 changes in 1 files\. 1 possible use was left unchanged:/);
  assert.equal(readFileSync(join(bank, 'show.php'), 'utf8'), show);
  await toast.getByRole('button', { name: 'review it' }).click();
  await dialog.waitFor();
  const left = page.locator('[data-test=rename-hit]');
  assert.equal(await left.count(), 1);
  assert.equal(await left.locator('mark').textContent(), 'cents');
  assert.equal(await left.locator('input').isChecked(), false);
  await left.locator('input').check();
  await page.click('[data-test=rename-apply]');
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Renamed: 1 changes in 1 files.', { exact: true }).waitFor();
  assert.equal(readFileSync(join(bank, 'show.php'), 'utf8'), show.replace('->cents()', '->amount()'));

  // Saved, the project passes php -l and runs.
  await page.click('.cm-content');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('.tab--active:not(:has(.tab__dirty)) .tab__title:text-is("Money.php")');
  await eventually(() => readFileSync(join(bank, 'Money.php'), 'utf8').includes('amount'));
  for (const file of ['Money.php', 'show.php', 'run.php']) {
    const lint = spawnSync('php', ['-l', join(bank, file)], { encoding: 'utf8' });
    assert.equal(lint.status, 0, lint.stdout + lint.stderr);
  }
  const run = spawnSync('php', [join(bank, 'run.php')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.equal(run.stdout, '250\n');
});

// The view's $money comes from a controller the model does not follow.
const view = `<p>{{ $money->cents() }}</p>
`;

test('a rename of a member a Blade view uses says the view\'s uses may be missing or uncertain', async () => {
  const shop = join(home, 'views');
  const page = await openMoneyProject(shop, { 'resources/views/money.blade.php': view });
  const dialog = await planCentsAs(page, 'amount');
  const warning = page.locator('[data-test=rename-views]');
  assert.equal(await warning.count(), 1);
  assert.match(await warning.textContent(), /uses of this member in Blade views may be missing from the list or listed as uncertain/);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(shop, 'resources/views/money.blade.php'), 'utf8'), view);
});
