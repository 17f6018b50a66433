// The menus, palette, status bar and settings dialog as a new user meets them, in Chromium against
// the real back end: open a folder from the title bar's menu, find a file with the palette, run a
// command by name, read a file again in another encoding from the status bar, and change a
// setting in the settings dialog without losing the comments of settings.json.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend, windowRestored } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('menus');
  project = join(home, 'project');
  mkdirSync(join(project, 'src', 'deep'), { recursive: true });
  writeFileSync(join(project, 'readme.txt'), 'hello\n');
  // "café 5€" in ISO-8859-15: bytes UTF-8 cannot read, with the euro sign at 0xA4, where the
  // detector's Latin guesses put a "¤".
  writeFileSync(
    join(project, 'src', 'deep', 'latin.txt'),
    Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x20, 0x35, 0xa4, 0x0a]),
  );
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const menuEntry = (label) => `.menu__item:has(> .menu__label:text-is("${label}"))`;

test('menu, palette and status bar', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await windowRestored(page);

  // File › Open folder… from the title bar's main menu.
  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('File')}`);
  await page.click(`.menu--sub ${menuEntry('Open folder…')}`);
  await pickFolder(page, project, 'src/');
  await page.waitForSelector(`.tb-widget >> text=project`);

  // Go to file finds a file deep in the tree by a few letters of its name.
  await page.keyboard.press('Control+Shift+N');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('latn');
  await page.waitForSelector('.palette .item >> text=latin.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tab__title:text-is("latin.txt")');
  await page.waitForSelector('.cm-content');

  // The detector's guess shows a "¤"; read again in ISO-8859-15 it is the euro sign.
  const encoding = page.locator('[data-test=encoding]');
  await page.waitForSelector('.cm-content >> text=café 5¤');
  assert.notEqual(await encoding.textContent(), 'ISO-8859-15');
  await encoding.click();
  await page.hover(`[data-test=context-menu] ${menuEntry('Reopen with encoding')}`);
  await page.click(`.menu--sub ${menuEntry('ISO-8859-15')}`);
  await page.waitForSelector('[data-test=encoding]:text-is("ISO-8859-15")');
  await page.waitForSelector('.cm-content >> text=café 5€');

  // Find action runs a command by its name: a new untitled tab.
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('new file');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=New file');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.palette', { state: 'detached' });
  await page.waitForSelector('.tab__title:text-matches("Untitled")');

  assert.deepEqual(errors, []);
  await page.close();
});

test('a setting changed in the settings dialog keeps the comments of settings.json', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForSelector('.titlebar');
  const file = join(home, 'config', 'com.quenlow.uvorudi', 'settings.json');
  const own = readFileSync(file, 'utf8').replace(/\{/, '{\n  // kept by hand\n');
  writeFileSync(file, own);
  await page.reload();
  await page.waitForSelector('.titlebar');

  await page.click('.titlebar__tools .tb-button[title="Settings…"]');
  await page.waitForSelector('.settings');
  await page.fill('.settings input[type=search]', 'word wrap');
  await page.click('[data-key=word_wrap] [role=switch]');
  await page.waitForSelector('.settings__state >> text=1 unsaved change');
  // A typed number is read on Enter and clamped into its range.
  await page.fill('.settings input[type=search]', 'indentation width');
  await page.fill('[data-key=tab_size] .num__field', '40');
  await page.press('[data-key=tab_size] .num__field', 'Enter');
  await page.waitForFunction(() => document.querySelector('[data-key=tab_size] .num__field')?.value === '16');
  await page.waitForSelector('.settings__state >> text=2 unsaved changes');
  await page.click('.settings .btn--primary');
  await page.waitForSelector('.settings', { state: 'detached' });
  const text = readFileSync(file, 'utf8');
  assert.match(text, /\/\/ kept by hand/);
  assert.match(text, /"word_wrap": true/);
  assert.match(text, /"tab_size": 16/);
  await page.close();
});

test('each built-in theme chosen from the View menu colours the window differently', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForSelector('.titlebar');
  const shots = fileURLToPath(new URL('../../build/artifacts/themes', import.meta.url));
  mkdirSync(shots, { recursive: true });
  let previous = await page.screenshot();
  const grounds = { 'Uvo Papel': '#f7f8fa', 'Uvo Noite': '#1e1f1c', 'Uvo Grafite': '#1e1f22' };
  for (const [name, ground] of Object.entries(grounds)) {
    await page.click('.titlebar__menu .tb-button');
    await page.hover(`.titlebar__dropdown > ${menuEntry('View')}`);
    await page.hover(`.menu--sub ${menuEntry('Theme')}`);
    await page.click(`.menu--sub .menu--sub ${menuEntry(name)}`);
    await page.waitForFunction((bg) => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() === bg, ground);
    await page.waitForTimeout(200);
    const shot = await page.screenshot({ path: join(shots, `${name}.png`) });
    assert.ok(!shot.equals(previous), `${name} looks like the theme before it`);
    previous = shot;
  }
  await page.close();
});
