// The large-file view's tools, with the threshold set low so that files of a few MB open there:
// Go to line from the keyboard (and no bound key letting what is typed next into the file), the find
// bar's hit list loaded a page at a time with the search's time and the capped note, and the
// structure tool listing the tables of an SQL dump, going to one and exporting another.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, pageAnswers, removeHome, startBackend, windowRestored } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

const LOG_LINES = 40_000;
const logLine = (n) => `entry ${String(n + 1).padStart(6, '0')} ${'z'.repeat(40)}`;
// 1,100,000 one-letter matches in one stretch of the file: more than the 131,072 hits the search
// keeps of one stretch, so the list is capped there.
const MATCH_LINES = 110_000;
const matchLine = 'a'.repeat(10);

// A dump of two tables: one with its rows, one with its structure only.
const USERS = 20_000;
const dumpParts = {
  head: '-- dump of shop\n/*!40101 SET NAMES utf8 */;\n\n',
  users: [
    'DROP TABLE IF EXISTS `users`;',
    'CREATE TABLE `users` (',
    '  `id` int NOT NULL,',
    '  `name` varchar(40)',
    ') ENGINE=InnoDB;',
    ...Array.from({ length: USERS }, (_, n) => `INSERT INTO \`users\` VALUES (${n},'user number ${n} of the shop');`),
  ].join('\n'),
  settings: ['DROP TABLE IF EXISTS `settings`;', 'CREATE TABLE `settings` (', '  `key` varchar(20)', ');'].join('\n'),
};
const dump = `${dumpParts.head}${dumpParts.users}\n\n${dumpParts.settings}\n`;

before(async () => {
  home = freshHome('large-tools');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'events.log'), Array.from({ length: LOG_LINES }, (_, n) => logLine(n)).join('\n') + '\n');
  writeFileSync(join(project, 'letters.txt'), `${matchLine}\n`.repeat(MATCH_LINES));
  writeFileSync(join(project, 'shop.sql'), dump);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), '{\n  "large_file_threshold_mb": 0.5\n}\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const lineRow = (n) => `[data-test=large-rows] .line[data-line="${n}"]`;
const caret = '.status [data-test=caret]';

async function openLarge(name) {
  const page = await context.newPage();
  await page.goto(address);
  // The structure tool a journey before left open comes back with the session, in the tree's place.
  await windowRestored(page);
  const projectTool = page.locator('.stripe__button[data-tool=project]');
  if ((await projectTool.getAttribute('aria-pressed')) !== 'true') await projectTool.click();
  await openProject(page, project);
  await page.dblclick(`.row[data-path="${join(project, name)}"]`);
  await page.waitForSelector(lineRow(0));
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 60_000 });
  await page.focus('[data-test=large-input]');
  return page;
}

test('Go to line puts the caret on the line; a key the view cannot use types nothing', async () => {
  const page = await openLarge('events.log');
  await page.keyboard.press('Control+g');
  await page.waitForSelector('.palette__input');
  await page.waitForSelector(`.palette >> text=Now at line 1, column 1, of ${LOG_LINES + 1} lines.`);
  await page.keyboard.type('30000:7');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.palette', { state: 'detached' });
  await page.waitForSelector(`${lineRow(29_999)}.current`);
  await page.waitForSelector(`${caret} >> text="30,000:7"`);
  // The focus is back in the document: typing goes on at the line.
  await page.keyboard.press('End');
  await page.waitForSelector(`${caret} >> text="30,000:${logLine(29_999).length + 1}"`);

  // Toggle comment is bound but a large file cannot do it: it says so, and the digits typed
  // next go nowhere near a dialog the user expected.
  await page.keyboard.press('Control+/');
  await page.waitForSelector('.toast >> text=cannot be used in a large file');
  assert.equal(await page.locator('.tab [data-test=tab-dirty]').count(), 0);

  // The status bar's caret opens the same palette.
  await page.click(caret);
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('2');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${caret} >> text="2:1"`);
  assert.equal(await page.locator('.tab [data-test=tab-dirty]').count(), 0);
  await page.close();
});

test('Copy in a large file puts the selected text on the browser clipboard', async () => {
  const page = await openLarge('events.log');
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  await page.keyboard.press('Control+Home');
  // Ctrl+C at once, as a user types it: the copy waits for the selection Shift+End makes.
  await page.keyboard.press('Shift+End');
  await page.keyboard.press('Control+c');
  await pageAnswers(page, async (want) => (await navigator.clipboard.readText()) === want, logLine(0));
  await page.close();
});

test('the find bar lists the hits a page at a time, says how long it took and that the list is capped', async () => {
  const page = await openLarge('letters.txt');
  await page.keyboard.press('Control+f');
  await page.fill('[data-test=large-search-input]', 'a');
  await page.waitForSelector('[data-test=large-search-note] >> text=/^Searched in \\d/', { timeout: 60_000 });
  await page.waitForSelector('[data-test=large-search-note] >> text="The list holds the first 131,072 of 1,100,000 matches."');
  const hits = page.locator('[data-test=large-hit]');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=large-hit]').length === 200);
  assert.equal(await hits.first().locator('.hit-line').textContent(), '1');
  assert.equal(await hits.first().locator('.match').textContent(), 'a');

  // Scrolled to its end, the list takes the next page.
  await page.locator('[data-test=large-hits]').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.waitForFunction(() => document.querySelectorAll('[data-test=large-hit]').length === 400);
  // A hit on line 35 (10 matches a line) chosen from the list: its match is selected.
  await hits.nth(345).click();
  await page.waitForSelector(`${caret} >> text="35:7"`);
  await page.waitForSelector('[data-test=large-search-results] >> text="346 of 1,100,000"');
  await page.close();
});

test('the structure tool lists the tables of a large SQL dump, goes to one and exports another', async () => {
  const page = await openLarge('shop.sql');
  await page.keyboard.press('Alt+7');
  const tool = page.locator('[data-test=sql-structure]');
  const table = (name) => tool.locator(`[data-test=sql-table]:has(.structure__name:text-is("${name}"))`);
  await table('users').locator('.structure__detail >> text=/^20,000 INSERT lines · /').waitFor();
  await table('settings').locator('.structure__detail >> text=/^structure only · /').waitFor();

  // The settings table starts at its DROP TABLE line.
  const settingsLine = dump.slice(0, dump.indexOf('DROP TABLE IF EXISTS `settings`')).split('\n').length;
  await table('settings').click();
  await page.waitForSelector(`${caret} >> text="${settingsLine.toLocaleString('en')}:1"`);

  // The users table, DROP TABLE to its last INSERT line, saved to a file of its own.
  await table('users').locator('[data-test=sql-table-export]').click();
  await page.waitForSelector('[data-test=picker-name]');
  assert.equal(await page.inputValue('[data-test=picker-name]'), 'users.sql');
  await page.click('[data-test=picker-choose]');
  await page.waitForSelector('.toast >> text=Selection saved to users.sql.');
  assert.equal(readFileSync(join(project, 'users.sql'), 'utf8'), dumpParts.users);
  await page.close();
});

// The keys the default keymap binds for the editor, as keyboard.press names them (chords as
// their two presses). Read from the keymap itself, so that a key bound later is tried too.
function editorKeys() {
  const source = readFileSync(new URL('../src/commands/defaultKeymaps.ts', import.meta.url), 'utf8');
  const pc = source.slice(source.indexOf('pcBindings'), source.indexOf('macBindings'));
  const names = { ctrl: 'Control', shift: 'Shift', alt: 'Alt', enter: 'Enter', backspace: 'Backspace', space: 'Space',
    up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight', numpad_divide: 'NumpadDivide',
    numpad_subtract: 'NumpadSubtract', numpad_add: 'NumpadAdd' };
  const press = (stroke) => stroke.split('+').map((part) => names[part] ?? (/^f\d+$/.test(part) ? part.toUpperCase() : part)).join('+');
  const keys = [];
  for (const [, keysText, command] of pc.matchAll(/k\('([^']+)', '([^']+)', \{ when: 'editorFocus( \|\| findFocus)?' \}\)/g)) {
    // Double taps, and plain Enter with Shift (a new line, which is what it types here), aside.
    if (/^(ctrl|shift) (ctrl|shift)/.test(keysText) || keysText === 'shift+enter') continue;
    keys.push({ command, strokes: keysText.split(' ').map(press) });
  }
  return keys;
}

// Last of the file: it leaves the structure tool open in the window's session.
test('no bound key leaves the document changed by what is typed right after it', async () => {
  const path = join(project, 'keys.log');
  const original = Array.from({ length: 20_000 }, (_, n) => logLine(n)).join('\n') + '\n';
  writeFileSync(path, original);
  const page = await openLarge('keys.log');
  // What the view does itself at once, opening nothing (some of it changes the text on purpose,
  // and typing then goes on in the text, as in any editor), is aside.
  const own = new Set(['editor.undo', 'editor.redo', 'editor.duplicate', 'editor.moveLineUp', 'editor.moveLineDown',
    'editor.deleteLine', 'editor.selectAll', 'editor.addNextOccurrence', 'editor.unselectOccurrence',
    'editor.selectAllOccurrences', 'find.next', 'find.previous']);
  const keys = editorKeys().filter((key) => !own.has(key.command));
  assert.ok(keys.length > 40, `keys read from the keymap: ${keys.length}`);
  for (const { command, strokes } of keys) {
    await page.focus('[data-test=large-input]');
    for (const stroke of strokes) await page.keyboard.press(stroke);
    await page.keyboard.type('42');
    // Whatever opened (a palette, the find bar, a dialog) closes; the note goes too.
    for (let i = 0; i < 3; i++) await page.keyboard.press('Escape');
    assert.equal(await page.locator('.tab [data-test=tab-dirty]').count(), 0, `after ${strokes.join(' ')} (${command})`);
  }
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+s');
  assert.equal(readFileSync(path, 'utf8'), original);

  // Where the view can do what the key asks, the key does it there: Ctrl+R opens the search for
  // a replace all, Ctrl+F12 the structure tool.
  await page.keyboard.press('Control+r');
  await page.waitForSelector('[data-test=large-search] input');
  await page.keyboard.press('Escape');
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+F12');
  await page.waitForSelector('[data-test=structure-tool]');
  // After a key the view cannot use, typing goes on once Escape took the note away.
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+q');
  await page.waitForSelector('.toast >> text=cannot be used in a large file');
  await page.keyboard.type('9');
  await page.keyboard.press('Escape');
  await page.keyboard.type('5');
  await page.waitForSelector('.tab [data-test=tab-dirty]');
  await page.keyboard.press('Control+z');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached' });
  await page.close();
});
