// How the workbench looks and answers, as a user meets it in Chromium against the real back end:
// the settings dialog shows a theme and a text size at once and Save keeps them; a theme from the
// View menu reaches every surface; zoom shows, over the tabs it zooms the tabs and over the file
// tree the tree; the theme follows the system's light or dark preference when asked to; a theme
// file that another program writes into the themes folder is offered and drawn; a tab's unsaved dot and its × handing the keys to the next editor; the palette's open
// state seen by key conditions; and a question dialog and a toast photographed in both themes.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let settingsFile;
let themesDir;

const shots = fileURLToPath(new URL('../../build/artifacts/looks', import.meta.url));
const PAPEL = '#f7f8fa';
const NOITE = '#1e1f1c';

before(async () => {
  home = freshHome('looks');
  project = join(home, 'project');
  mkdirSync(project);
  writeFileSync(join(project, 'one.txt'), 'first file\n');
  writeFileSync(join(project, 'two.txt'), 'second file\n');
  mkdirSync(join(project, 'docs'));
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  settingsFile = join(config, 'settings.json');
  themesDir = join(config, 'themes');
  // A key that only works while a popup is open: the palette's state must reach the condition.
  writeFileSync(
    join(config, 'keybindings.json'),
    '[{ "keys": "ctrl+alt+m", "command": "view.toggleFocusMode", "when": "overlayVisible" }]\n',
  );
  mkdirSync(shots, { recursive: true });
  ({ child: backend, address } = await startBackend(home, [join(project, 'one.txt'), join(project, 'two.txt')]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const menuEntry = (label) => `.menu__item:has(> .menu__label:text-is("${label}"))`;

// A page of the window once it is ready, showing an editor (a new file when nothing came back).
async function openWindow() {
  const page = await context.newPage();
  const ready = page.waitForEvent('console', { predicate: (message) => message.text() === 'uvo: ready', timeout: 60_000 });
  await page.goto(address);
  await ready;
  // A page closed without its unload keeps the session saved before it, focus mode included.
  if (await page.locator('.titlebar--focus').count()) await page.click('.titlebar__tools .tb-button[aria-pressed=true]');
  await page.waitForSelector('.titlebar--focus', { state: 'detached' });
  if ((await page.locator('.tab').count()) === 0) await page.click('[data-test=tab-new]');
  await page.waitForSelector('[data-test=editor] .cm-content');
  return page;
}

// The ground colour of each surface, as drawn.
function grounds(page) {
  return page.evaluate(() => {
    const of = (selector) => {
      const element = document.querySelector(selector);
      return element ? getComputedStyle(element).backgroundColor : null;
    };
    return {
      titlebar: of('.titlebar'),
      stripe: of('.stripe'),
      tabs: of('.tabbar'),
      status: of('[data-test=status-bar]'),
      editor: of('[data-test=editor] .cm-editor'),
    };
  });
}

// Light when every channel is high: the five surfaces of Uvo Papel; dark when every one is low.
const channels = (rgb) => (rgb?.match(/\d+/g) ?? []).slice(0, 3).map(Number);
const isLight = (rgb) => channels(rgb).length === 3 && channels(rgb).every((c) => c > 200);
const isDark = (rgb) => channels(rgb).length === 3 && channels(rgb).every((c) => c < 70);

async function assertSurfaces(page, light) {
  const seen = await grounds(page);
  for (const [surface, colour] of Object.entries(seen))
    assert.ok(light ? isLight(colour) : isDark(colour), `${surface} is ${colour}, not ${light ? 'light' : 'dark'}`);
}

const rootGround = (page) =>
  page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim());
const fontSize = (page, selector) => page.$eval(selector, (el) => parseFloat(getComputedStyle(el).fontSize));

async function chooseThemeFromMenu(page, name, ground) {
  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('View')}`);
  await page.hover(`.menu--sub ${menuEntry('Theme')}`);
  await page.click(`.menu--sub .menu--sub ${menuEntry(name)}`);
  await page.waitForFunction((bg) => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() === bg, ground);
}

test('the settings dialog shows a theme and a text size at once, and Save keeps them', async () => {
  const page = await openWindow();
  await assertSurfaces(page, false);
  const before = await fontSize(page, '[data-test=editor] .cm-content');

  await page.click('.titlebar__tools .tb-button[title="Settings…"]');
  await page.waitForSelector('.settings');
  await page.selectOption('[data-key=theme] select', 'Uvo Papel');
  await page.waitForFunction((bg) => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() === bg, PAPEL);
  for (let i = 0; i < 3; i++) await page.click('[data-key=font_size] .num__btn[title="Increase"]');
  await page.waitForSelector('.settings__state >> text=2 unsaved changes');
  // Before Save: every surface behind the dialog already shows the choice.
  await assertSurfaces(page, true);
  assert.equal(await fontSize(page, '[data-test=editor] .cm-content'), before + 3);

  await page.click('.settings .btn--primary');
  await page.waitForSelector('.settings', { state: 'detached' });
  await page.waitForSelector('[data-test=toast] >> text=Settings saved.');
  const text = readFileSync(settingsFile, 'utf8');
  assert.match(text, /"theme": "Uvo Papel"/);
  assert.match(text, /"font_size": 18/);
  await assertSurfaces(page, true);
  assert.equal(await fontSize(page, '[data-test=editor] .cm-content'), before + 3);

  // A new page of the window starts in what was saved.
  await page.reload();
  await page.waitForSelector('[data-test=editor] .cm-content');
  await page.waitForFunction((bg) => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() === bg, PAPEL);
  await assertSurfaces(page, true);
  await page.close();
});

test('a theme chosen from the View menu reaches every surface', async () => {
  const page = await openWindow();
  await chooseThemeFromMenu(page, 'Uvo Papel', PAPEL);
  await page.waitForSelector('.titlebar__dropdown', { state: 'detached' });
  await assertSurfaces(page, true);
  await chooseThemeFromMenu(page, 'Uvo Noite', NOITE);
  await assertSurfaces(page, false);
  await page.close();
});

test('zoom shows: the keys and the View menu zoom the text, Ctrl+wheel over the tabs zooms the tabs', async () => {
  const page = await openWindow();
  const editor = '[data-test=editor] .cm-content';
  const tab = '.tab__title';
  const text = await fontSize(page, editor);
  const tabs = await fontSize(page, tab);

  await page.click(editor);
  await page.keyboard.press('Alt+Shift+Period');
  await page.waitForFunction((size) => parseFloat(getComputedStyle(document.querySelector('[data-test=editor] .cm-content')).fontSize) === size, text + 1);

  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('View')}`);
  await page.click(`.menu--sub ${menuEntry('Zoom in')}`);
  await page.waitForFunction((size) => parseFloat(getComputedStyle(document.querySelector('[data-test=editor] .cm-content')).fontSize) === size, text + 2);

  await page.hover('.tabbar__strip');
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await page.waitForFunction(
    (size) => parseFloat(getComputedStyle(document.querySelector('.tab__title')).fontSize) === size,
    tabs + 1,
  );
  assert.equal(await fontSize(page, editor), text + 2, 'the wheel over the tabs leaves the text alone');

  // Back to the sizes of the other tests.
  await page.click(editor);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, 100);
  await page.mouse.wheel(0, 100);
  await page.keyboard.up('Control');
  await page.hover('.tabbar__strip');
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, 100);
  await page.keyboard.up('Control');
  await page.waitForFunction(
    ([a, b]) =>
      parseFloat(getComputedStyle(document.querySelector('[data-test=editor] .cm-content')).fontSize) === a &&
      parseFloat(getComputedStyle(document.querySelector('.tab__title')).fontSize) === b,
    [text, tabs],
  );
  await page.close();
});

test('an unsaved tab shows the dot alone, and its × gives the keys to the editor of the next tab', async () => {
  const page = await openWindow();
  const next = await page.locator('.tab--active .tab__title').textContent();
  const tabs = await page.locator('.tab').count();
  await page.click('[data-test=tab-new]');
  await page.waitForFunction((title) => document.querySelector('.tab--active .tab__title')?.textContent !== title, next);
  await page.click('[data-test=editor] .cm-content');
  await page.keyboard.type('more');
  const dot = page.locator('.tab--active [data-test=tab-dirty]');
  await dot.waitFor();
  const drawn = await dot.evaluate((el) => ({ text: el.textContent, width: el.getBoundingClientRect().width, height: el.getBoundingClientRect().height }));
  assert.deepEqual(drawn, { text: '', width: 8, height: 8 });

  await page.click('.tab--active [data-test=tab-close]');
  await page.waitForSelector('.dialog__title >> text=Save changes?');
  await page.click(`.dialog__buttons button >> text="Don't save"`);
  await page.waitForFunction((count) => document.querySelectorAll('.tab').length === count, tabs);
  await page.waitForFunction(() => document.activeElement?.closest('[data-test=editor] .cm-editor'));
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('typed ');
  await page.waitForSelector('[data-test=editor] .cm-line >> text=/^typed /');
  await page.keyboard.press('Control+z');
  await page.close();
});

test('a key bound to work while a popup is open works while the palette is open, and only then', async () => {
  const page = await openWindow();
  await page.click('[data-test=editor] .cm-content');
  await page.keyboard.press('Control+Alt+M');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('.titlebar--focus').count(), 0);
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.press('Control+Alt+M');
  await page.waitForSelector('.titlebar--focus');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.palette', { state: 'detached' });
  await page.keyboard.press('Control+Alt+M');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('.titlebar--focus').count(), 1, 'without the palette the key does nothing');
  // Out of focus mode again, through the palette.
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.press('Control+Alt+M');
  await page.waitForSelector('.titlebar--focus', { state: 'detached' });
  await page.keyboard.press('Escape');
  await page.close();
});

test('a question dialog and a toast in the light and the dark theme', async () => {
  const page = await openWindow();
  for (const [name, ground, light] of [['Uvo Papel', PAPEL, true], ['Uvo Grafite', '#1e1f22', false]]) {
    await chooseThemeFromMenu(page, name, ground);
    const tag = light ? 'light' : 'dark';

    await page.click('[data-test=tab-new]');
    await page.click('[data-test=editor] .cm-content');
    await page.keyboard.type('x');
    await page.click('.tab--active [data-test=tab-close]');
    const dialog = page.locator('.dialog');
    await dialog.waitFor();
    const look = await dialog.evaluate((el) => ({ ground: getComputedStyle(el).backgroundColor, text: getComputedStyle(el).color }));
    assert.ok(light ? isLight(look.ground) && isDark(look.text) : isDark(look.ground) && !isDark(look.text), `${tag} dialog: ${JSON.stringify(look)}`);
    await page.screenshot({ path: join(shots, `dialog-${tag}.png`) });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.click('.tab--active [data-test=tab-close]');
    await page.click(`.dialog__buttons button >> text="Don't save"`);
    await dialog.waitFor({ state: 'detached' });

    await page.click('.titlebar__tools .tb-button[title="Settings…"]');
    await page.click('[data-key=font_size] .num__btn[title="Increase"]');
    await page.click('.settings .btn--primary');
    const toast = page.locator('[data-test=toast]', { hasText: 'Settings saved.' }).last();
    await toast.waitFor();
    const toastLook = await toast.evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.ok(light ? isLight(toastLook) : isDark(toastLook), `${tag} toast: ${toastLook}`);
    await page.screenshot({ path: join(shots, `toast-${tag}.png`) });
    await page.click('[data-test=toast] .toast__close');
  }
  await page.close();
});

// The settings dialog's switch for a key, flipped and saved.
async function flipAndSave(page, key) {
  await page.click('.titlebar__tools .tb-button[title="Settings…"]');
  await page.waitForSelector('.settings');
  await page.click(`[data-key=${key}] .switch`);
  await page.click('.settings .btn--primary');
  await page.waitForSelector('.settings', { state: 'detached' });
}

const waitGround = (page, bg) =>
  page.waitForFunction((want) => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim() === want, bg);

test('Ctrl+wheel over the file tree zooms the tree alone, and Ctrl with the middle button puts it back', async () => {
  const page = await openWindow();
  const row = (name) => `.row[data-path="${join(project, name)}"]`;
  await openProject(page, project, 'docs/');
  await page.waitForSelector(row('one.txt'));
  const editor = '[data-test=editor] .cm-content';
  const tree = await fontSize(page, row('one.txt'));
  const text = await fontSize(page, editor);
  const tabs = await fontSize(page, '.tab__title');
  const ratio = await page.evaluate(() => window.devicePixelRatio);
  const treeSize = (size) =>
    page.waitForFunction(
      ([selector, want]) => parseFloat(getComputedStyle(document.querySelector(selector)).fontSize) === want,
      [row('one.txt'), size],
    );

  await page.hover(row('two.txt'));
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await treeSize(tree + 2);
  assert.equal(await fontSize(page, editor), text, 'the wheel over the tree leaves the text alone');
  assert.equal(await fontSize(page, '.tab__title'), tabs, 'and the tabs');
  assert.equal(await page.evaluate(() => window.devicePixelRatio), ratio, 'and the page is not zoomed');
  // The icons follow the list's font.
  const icon = await page.$eval(`${row('two.txt')} .row__icon`, (el) => el.getBoundingClientRect().width);
  assert.equal(icon, Math.round((tree + 2) * 1.4));
  // The zoom is written once the steps pause.
  await waitFor(() => /"tree_font_zoom": 2/.test(readFileSync(settingsFile, 'utf8')));

  const box = await page.locator(row('two.txt')).boundingBox();
  await page.keyboard.down('Control');
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'middle' });
  await page.keyboard.up('Control');
  await treeSize(tree);
  await waitFor(() => /"tree_font_zoom": 0/.test(readFileSync(settingsFile, 'utf8')));
  await page.close();
});

// Polls a condition of the files on disk; only a hang (a minute, as the page's waits) fails it.
async function waitFor(check) {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`not reached: ${check}`);
}

test('with "follow the system" on, the theme follows the system between light and dark', async () => {
  const page = await openWindow();
  await page.emulateMedia({ colorScheme: 'dark' });
  await chooseThemeFromMenu(page, 'Uvo Noite', NOITE);
  await flipAndSave(page, 'theme_follow_system');
  assert.match(readFileSync(settingsFile, 'utf8'), /"theme_follow_system": true/);
  // Dark: theme_dark (Uvo Grafite); light: theme_light (Uvo Papel), on every surface.
  await waitGround(page, '#1e1f22');
  await assertSurfaces(page, false);
  await page.emulateMedia({ colorScheme: 'light' });
  await waitGround(page, PAPEL);
  await assertSurfaces(page, true);
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitGround(page, '#1e1f22');
  await assertSurfaces(page, false);

  // Off again: the theme setting rules whatever the system prefers.
  await flipAndSave(page, 'theme_follow_system');
  await waitGround(page, NOITE);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForTimeout(200);
  assert.equal(await rootGround(page), NOITE);
  await page.emulateMedia({ colorScheme: null });
  await page.close();
});

test('a theme file another program saves into the themes folder is offered and drawn', async () => {
  mkdirSync(themesDir, { recursive: true });
  const file = join(themesDir, 'areia.json');
  const theme = (bg) =>
    `// written by another program\n{ "name": "Areia", "extends": "Uvo Papel", "ui": { "bg": "${bg}", "titlebar-bg": "${bg}", "status-bg": "${bg}", "tab-inactive-bg": "${bg}" }, "editor": { "bg": "${bg}" } }\n`;
  writeFileSync(file, theme('#f4e9d8'));
  const page = await openWindow();
  await chooseThemeFromMenu(page, 'Areia', '#f4e9d8');
  await assertSurfaces(page, true);
  assert.equal(
    await page.$eval('[data-test=editor] .cm-editor', (el) => getComputedStyle(el).backgroundColor),
    'rgb(244, 233, 216)',
  );

  // The file changes again; the window's next start draws the new colours. The choice is stored
  // first: a reload that comes before the settings write names the theme that was in force before.
  await waitFor(() => /"theme": "Areia"/.test(readFileSync(settingsFile, 'utf8')));
  writeFileSync(file, theme('#e8f4d8'));
  await page.reload();
  await page.waitForSelector('[data-test=editor] .cm-content');
  await waitGround(page, '#e8f4d8');
  await assertSurfaces(page, true);

  await chooseThemeFromMenu(page, 'Uvo Grafite', '#1e1f22');
  await page.close();
});
