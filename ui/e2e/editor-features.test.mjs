// The editor's find bar, formatting, word completion, simple language modes, file structure and
// reading a file again from disk, as a user meets them with keys and clicks, in Chromium against
// the real back end.

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { clickMenu, editorShows, freshHome, launchBrowser, menuEntry, openProject, removeHome, runAction, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let page;

// The large-file threshold is set low (about 10 KB) so that a file can grow past it cheaply.
const THRESHOLD_MB = 0.01;

const files = {
  'fruit.txt': 'Apple apple APPLE\npineapple apples\nan apple a day\n',
  'data.json': '{"name":"cart","items":[1,2],"open":true}\n',
  'query.sql': 'select id, name from users where id = 1\n',
  'words.js': 'const totalAmount = 1\n\n',
  'other.js': 'const zebraCrossing = 2\n',
  'long.js': 'const totalAmount = 1\n' + Array.from({ length: 200 }, (_, i) => `let v${i} = ${i}`).join('\n') + '\n',
  'run.bat': 'rem set up\n@echo off\nset NAME=%1\n',
  'app.log': '2026-12-16 10:00:00 ERROR disk full\n',
  'schema.sql': 'create table users (id int);\n\ncreate view active_users as select 1;\n',
  'notes.txt': 'first version\n',
  // "crème brûlée" in ISO-8859-1: bytes UTF-8 cannot read.
  'latin.txt': Buffer.from('crème brûlée\n', 'latin1'),
  'grow.txt': 'small for now\n',
  // Short Spanish and Portuguese texts in Windows-1252, which a detector alone reads as Baltic.
  'nino.txt': Buffer.from('El niño comió piña\n', 'latin1'),
  'joao.txt': Buffer.from('João\n', 'latin1'),
};

before(async () => {
  home = freshHome('editor-features');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(project, name), text);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), `{\n  "large_file_threshold_mb": ${THRESHOLD_MB}\n}\n`);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const lines = () => page.$$eval('.pane--active .cm-content .cm-line', (rows) => rows.map((row) => row.textContent));
const counter = () => page.locator('.pane--active .find-bar__count');
const searchField = '.pane--active .find-bar__input[aria-label="Find"]';
const replaceField = '.pane--active .find-bar__input[aria-label="Replace with"]';

async function openFile(name) {
  if (await page.locator('.palette, [role=alertdialog]').count()) await page.keyboard.press('Escape');
  await page.dblclick(`.row[data-path="${join(project, name)}"]`);
  await page.waitForSelector(`.tab--active .tab__title:text-is("${name}")`);
  await page.waitForSelector('.pane--active .cm-content');
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
}

async function counterReads(text) {
  await page.waitForFunction(
    (want) => document.querySelector('.pane--active .find-bar__count')?.textContent === want,
    text,
    { timeout: 60_000 },
  ).catch(async () => assert.equal(await counter().textContent(), text));
}

const toggle = (title) => page.locator(`.pane--active .find-bar__toggle[title^="${title}"]`);
const isOn = async (title) => (await toggle(title).getAttribute('class')).split(' ').includes('is-on');

test('opens the project', async () => {
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.waitForSelector(`.row[data-path="${join(project, 'fruit.txt')}"]`);
});

test('the find bar counts as one types, and its toggles follow their Alt keys and clicks', async () => {
  await openFile('fruit.txt');
  await page.keyboard.press('Control+F');
  await page.waitForSelector(`${searchField}:focus`);
  await page.keyboard.type('apple');
  // Six matches in any case; typing moved to one of them.
  await page.waitForFunction(() => /^[1-6]\/6$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));

  // Alt+C: matching case leaves the four lower-case ones; Alt+W: whole words leaves two.
  await page.keyboard.press('Alt+C');
  assert.ok(await isOn('Match case'));
  await page.waitForFunction(() => /\/4$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));
  await page.keyboard.press('Alt+W');
  assert.ok(await isOn('Whole words'));
  await page.waitForFunction(() => /\/2$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));
  // The keys went to the bar, not into the text.
  assert.deepEqual(await lines(), ['Apple apple APPLE', 'pineapple apples', 'an apple a day', '']);

  // Enter steps to the next match: the counter names which one is selected.
  await page.keyboard.press('Enter');
  await counterReads('2/2');
  await page.keyboard.press('Shift+Enter');
  await counterReads('1/2');

  // A click switches a toggle as well.
  await toggle('Whole words').click();
  assert.ok(!(await isOn('Whole words')));
  await page.waitForFunction(() => /\/4$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));

  // Alt+X: a regular expression; a bad one says so and marks the bar.
  await page.click(searchField);
  await page.keyboard.press('Alt+X');
  assert.ok(await isOn('Regular expression'));
  await page.fill(searchField, 'apples?\\b');
  await page.waitForFunction(() => /\/4$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));
  await page.fill(searchField, 'apple(');
  await counterReads('Invalid regex');
  assert.ok(await page.locator('.pane--active .find-bar.find-bar--none').count());
  await page.fill(searchField, 'kiwi');
  await counterReads('None');

  // Escape closes the bar and gives the keys back to the editor.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.pane--active .find-bar', { state: 'detached' });
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('>');
  assert.equal((await lines())[0], '>Apple apple APPLE');
  await page.keyboard.press('Control+Z');
});

test('the find bar replaces one match, then all, and selects every match', async () => {
  await openFile('fruit.txt');
  await page.keyboard.press('Control+R');
  await page.waitForSelector(`${searchField}:focus`);
  assert.ok(await page.locator(replaceField).isVisible());
  // The options of the last search stay: case on, regular expression on.
  await page.fill(searchField, '');
  if (await isOn('Regular expression')) await page.keyboard.press('Alt+X');
  if (!(await isOn('Match case'))) await page.keyboard.press('Alt+C');
  await page.keyboard.type('apple');
  await page.waitForFunction(() => /\/4$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));

  // Enter steps onto a match; Enter in the replace field replaces it and goes to the next.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /^\d\/4$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));
  await page.click(replaceField);
  await page.keyboard.type('pear');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /\/3$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));
  const once = await lines();
  assert.equal(once.join('\n').match(/pear/g)?.length, 1);

  // Ctrl+Enter replaces the rest; so does the "Replace all" button.
  const allReplaced = ['Apple pear APPLE', 'pinepear pears', 'an pear a day', ''];
  await page.keyboard.press('Control+Enter');
  await counterReads('None');
  assert.deepEqual(await lines(), allReplaced);
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Z');
  await editorShows(page, { lines: once });
  await page.click('.pane--active .find-bar__button:text-is("Replace all")');
  await editorShows(page, { lines: allReplaced });
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Z');
  await editorShows(page, { lines: once });

  // Alt+Enter: every match becomes a cursor, and the keys go to the editor.
  await page.fill(searchField, 'APPLE');
  await page.keyboard.press('Alt+C');
  assert.ok(!(await isOn('Match case')));
  await page.waitForFunction(() => /\/5$/.test(document.querySelector('.pane--active .find-bar__count')?.textContent ?? ''));
  await page.keyboard.press('Alt+Enter');
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length === 5);
  await page.keyboard.type('fig');
  assert.deepEqual(await lines(), once.map((line) => line.replace(/apple/gi, 'fig')));

  // The "All" button does the same from the mouse.
  await page.keyboard.press('Control+Z');
  await editorShows(page, { lines: once });
  await page.keyboard.press('Control+F');
  await page.fill(searchField, 'day');
  await page.click('.pane--active .find-bar__button:text-is("All")');
  await page.keyboard.type('night');
  assert.equal((await lines())[2], once[2].replace('day', 'night'));
  await page.click('.pane--active .find-bar__close');
  await page.waitForSelector('.pane--active .find-bar', { state: 'detached' });
});

test('formatting rewrites a JSON document from its key and an SQL one from the Edit menu', async () => {
  await openFile('data.json');
  await page.keyboard.press('Control+Alt+L');
  await editorShows(page, { lines: ['{', '    "name": "cart",', '    "items": [', '        1,', '        2', '    ],', '    "open": true', '}', ''] });
  // Once formatted it stays: the second run says so and changes nothing.
  await page.keyboard.press('Control+Alt+L');
  await page.waitForSelector('[data-test=toast] >> text=The text is already formatted.');

  // The SQL formatter is fetched only when an SQL document is first formatted.
  const scripts = [];
  const listen = (response) => {
    if (response.url().endsWith('.js')) scripts.push(response.text().then((text) => text.includes('linesBetweenQueries')));
  };
  page.on('response', listen);
  await openFile('query.sql');
  const loadedBefore = (await Promise.all(scripts)).some(Boolean);
  assert.equal(loadedBefore, false, 'the SQL formatter was loaded before it was needed');
  await clickMenu(page, 'Edit', 'Format document');
  await editorShows(page, { lines: ['select', '    id,', '    name', 'from', '    users', 'where', '    id = 1', ''] });
  page.off('response', listen);
  assert.equal((await Promise.all(scripts)).some(Boolean), true, 'no SQL formatter chunk was fetched');
  // Undo brings the text back in one step.
  await page.keyboard.press('Control+Z');
  await editorShows(page, { lines: ['select id, name from users where id = 1', ''] });
});

test('typing a prefix offers the words of this and the other open documents', async () => {
  await openFile('other.js');
  await openFile('words.js');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('tot');
  // The labels of the open list, with the detail of each.
  const offered = (label, detail = null) =>
    page.waitForFunction(
      ([want, mark]) =>
        [...document.querySelectorAll('.cm-tooltip-autocomplete li')].some(
          (li) => li.querySelector('.cm-completionLabel')?.textContent === want && (mark === null || li.querySelector('.cm-completionDetail')?.textContent === mark),
        ),
      [label, detail],
    );
  await offered('totalAmount');
  // The list opens at the word, drawn over everything around it.
  const placed = await page.evaluate(() => {
    const list = document.querySelector('.cm-tooltip-autocomplete').getBoundingClientRect();
    const cursor = document.querySelector('.pane--active .cm-cursor-primary').getBoundingClientRect();
    const hit = document.elementFromPoint(list.left + list.width / 2, list.top + list.height / 2);
    return {
      gap: Math.min(Math.abs(list.top - cursor.bottom), Math.abs(cursor.top - list.bottom)),
      across: Math.abs(list.left - cursor.left),
      onTop: Boolean(hit?.closest('.cm-tooltip-autocomplete')),
    };
  });
  assert.ok(placed.gap <= 6 && placed.across <= 80 && placed.onTop, JSON.stringify(placed));
  // Nothing is selected at first: Enter would break the line; the arrow picks, Enter takes it.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.cm-tooltip-autocomplete', { state: 'detached' });
  assert.deepEqual(await lines(), ['const totalAmount = 1', '', 'totalAmount']);

  // Two letters bring a word of the other document, marked as coming from elsewhere; Tab takes it.
  await page.keyboard.type(' ze');
  await offered('zebraCrossing', '↗');
  await page.keyboard.press('Tab');
  assert.deepEqual(await lines(), ['const totalAmount = 1', '', 'totalAmount zebraCrossing']);
});

test('the completion list opened at the bottom edge of the editor is drawn over the bottom tool window', async () => {
  await openFile('long.js');
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  // The last line in full view, a new line after it, a prefix: the list opens below the cursor,
  // past the editor's edge, where the tool window is.
  const at = await page.evaluate(() => {
    const scroller = document.querySelector('.pane--active .cm-scroller').getBoundingClientRect();
    const content = document.querySelector('.pane--active .cm-content').getBoundingClientRect();
    return { x: content.left + 100, y: scroller.bottom - 30 };
  });
  await page.mouse.click(at.x, at.y);
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('tot');
  await page.waitForSelector('.cm-tooltip-autocomplete li');
  const placed = await page.evaluate(() => {
    const list = document.querySelector('.cm-tooltip-autocomplete').getBoundingClientRect();
    const edge = document.querySelector('.pane--active .cm-scroller').getBoundingClientRect().bottom;
    const y = Math.min(list.bottom - 2, Math.max(list.top + 2, edge + 4));
    const hit = document.elementFromPoint(list.left + list.width / 2, y);
    return { reachesPast: list.bottom > edge, onTop: Boolean(hit?.closest('.cm-tooltip-autocomplete')), hit: hit?.className ?? null };
  });
  assert.ok(placed.reachesPast && placed.onTop, JSON.stringify(placed));
  await page.keyboard.press('Escape');
  await page.waitForSelector('.cm-tooltip-autocomplete', { state: 'detached' });
  await page.keyboard.press('Control+Z');
  // Alt+F12 goes to the terminal, and from there closes its tool, for the journeys after this one.
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.tool-window--bottom', { state: 'detached' });
});

test('a batch file is highlighted and comments with REM; a log file has no comment', async () => {
  await openFile('run.bat');
  await page.waitForSelector('[data-test=language]:text-is("Batch")');
  // The comment line and the keyword line are coloured differently from each other.
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('.pane--active .cm-line')];
    const colour = (row) => (row.querySelector('span') ? getComputedStyle(row.querySelector('span')).color : null);
    return rows.length >= 2 && colour(rows[0]) && colour(rows[1]) && colour(rows[0]) !== colour(rows[1]);
  });
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Control+/');
  await editorShows(page, { lines: ['rem set up', 'REM @echo off', 'set NAME=%1', ''] });

  await openFile('app.log');
  await page.waitForSelector('[data-test=language]:text-is("Log")');
  await page.waitForSelector('.pane--active .cm-line span:text-is("ERROR")');
  await page.keyboard.press('Control+/');
  await editorShows(page, { lines: ['2026-12-16 10:00:00 ERROR disk full', ''] });
});

test('the file structure of an SQL document lists its tables and views and goes to one', async () => {
  await openFile('schema.sql');
  await page.keyboard.press('Control+F12');
  await page.waitForSelector('.palette .item__label:text-is("users")');
  await page.waitForSelector('.palette .item__label:text-is("active_users")');
  await page.keyboard.type('active');
  await page.waitForFunction(() => document.querySelector('.palette .item.is-selected .item__label')?.textContent === 'active_users');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.palette', { state: 'detached' });
  await editorShows(page, { caret: '3:13' });
});

test('reload from disk shows the new text, asking first when the tab has changes', async () => {
  await openFile('notes.txt');
  writeFileSync(join(project, 'notes.txt'), 'second version\n');
  await page.keyboard.press('Control+Alt+Y');
  await editorShows(page, { lines: ['second version', ''] });

  // With unsaved changes: Cancel keeps them; Reload replaces them and undo brings them back. The
  // file stays as it is here: a change by another program would be noticed by the window's own
  // check, which asks in its own words.
  await page.keyboard.press('Control+End');
  await page.keyboard.type('mine');
  await clickMenu(page, 'File', 'Reload from disk');
  const question = page.getByRole('alertdialog');
  await question.getByText('Reload notes.txt?').waitFor();
  await question.getByRole('button', { name: 'Cancel' }).click();
  await editorShows(page, { lines: ['second version', 'mine'] });
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Alt+Y');
  await question.getByRole('button', { name: 'Reload' }).click();
  await editorShows(page, { lines: ['second version', ''] });
  assert.equal(await page.locator('.tab--active [data-test=tab-dirty]').count(), 0);
  await page.keyboard.press('Control+Z');
  await editorShows(page, { lines: ['second version', 'mine'] });
  await page.keyboard.press('Control+Alt+Y');
  await question.getByRole('button', { name: 'Reload' }).click();
  await editorShows(page, { lines: ['second version', ''] });
});

test('reopening a Latin-1 file in that encoding shows its letters', async () => {
  await openFile('latin.txt');
  const encoding = page.locator('[data-test=encoding]');
  const reopen = async (label) => {
    await encoding.click();
    await page.hover(`[data-test=context-menu] ${menuEntry('Reopen with encoding')}`);
    await page.click(`.menu--sub ${menuEntry(label)}`);
  };
  // Read as UTF-8 the bytes are invalid: the tab says so and stays clean.
  await reopen('UTF-8');
  await page.waitForSelector('[data-test=toast] >> text=/latin.txt has bytes that are invalid in UTF-8/');
  await editorShows(page, { lines: ['cr\ufffdme br\ufffdl\ufffde', ''] });
  await page.waitForSelector('[data-test=encoding]:text-is("UTF-8")');
  assert.equal(await page.locator('.tab--active [data-test=tab-dirty]').count(), 0);
  // Read again as Latin-1 the letters come back (the back end reads that label as Windows-1252,
  // its superset).
  await reopen('ISO-8859-1');
  await editorShows(page, { lines: ['crème brûlée', ''] });
  assert.notEqual(await encoding.textContent(), 'UTF-8');
  assert.equal(await page.locator('.tab--active [data-test=tab-dirty]').count(), 0);
});

test('a short Western text without a mark opens as Windows-1252, and find meets its words', async () => {
  for (const [name, text, word] of [['nino.txt', 'El niño comió piña', 'piña'], ['joao.txt', 'João', 'João']]) {
    await openFile(name);
    await editorShows(page, { lines: [text, ''] });
    await page.waitForSelector('[data-test=encoding]:text-is("Windows-1252")');
    await page.keyboard.press('Control+F');
    await page.waitForSelector(`${searchField}:focus`);
    await page.keyboard.press('Control+A');
    await page.keyboard.type(word);
    await counterReads('1/1');
    await page.keyboard.press('Escape');
  }
});

test('a file grown past the large-file threshold comes back in the large view, not read whole', async () => {
  const path = join(project, 'grow.txt');
  const row = 'x'.repeat(99) + '\n';
  const size = Math.ceil((THRESHOLD_MB * 1024 * 1024 * 3) / row.length);
  // The window's own questions whether a file changed, while they wait for their answer.
  const checking = new Set();
  const isCheck = (request) => request.url().includes('/__ipc/text_changed');
  const asked = (request) => isCheck(request) && checking.add(request);
  const answered = (request) => checking.delete(request);
  page.on('request', asked);
  page.on('requestfinished', answered);
  page.on('requestfailed', answered);
  const unchanged = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'false' });
  for (const [name, reopen] of [
    ['reload', async () => page.keyboard.press('Control+Alt+Y')],
    [
      'reopen',
      async () => {
        await page.click('[data-test=encoding]');
        await page.hover(`[data-test=context-menu] ${menuEntry('Reopen with encoding')}`);
        await page.click(`.menu--sub ${menuEntry('ISO-8859-1')}`);
      },
    ],
  ]) {
    writeFileSync(path, 'small for now\n');
    await openFile('grow.txt');
    await editorShows(page, { lines: ['small for now', ''] });
    // The file grows while the window is in the background, as when another program writes it: a
    // focused window would reload it on its own at its next check, racing the user's reload.
    await page.evaluate(() => {
      window.__uvo_test_focus = document.hasFocus;
      document.hasFocus = () => false;
    });
    // A check the window began while it had the focus may still be on its way: the file grows
    // once each of its questions has its answer, and any asked meanwhile finds nothing new.
    await page.route('**/__ipc/text_changed', unchanged);
    while (checking.size) await new Promise((resolve) => setTimeout(resolve, 20));
    appendFileSync(path, row.repeat(size));
    const replies = [];
    const listen = (response) => {
      if (response.url().includes('/__ipc/text_open')) replies.push(response.body().then((body) => body.length));
    };
    page.on('response', listen);
    await reopen();
    await page.waitForSelector('[data-test=large-view]');
    await page.waitForSelector('[data-test=large-rows] .line[data-line="1"] .text >> text=xxxxxxxx');
    await page.evaluate(() => {
      document.hasFocus = window.__uvo_test_focus;
      delete window.__uvo_test_focus;
    });
    page.off('response', listen);
    await page.unroute('**/__ipc/text_changed', unchanged);
    const sizes = await Promise.all(replies);
    assert.ok(sizes.every((length) => length < row.length * size), `${name}: a reply held the whole file (${sizes})`);
    assert.equal(await page.locator('.pane--active .pane__editor--hidden').count(), 1, `${name}: the text editor still shows the file`);
    // Close the large tab so the next round opens the file afresh.
    await page.keyboard.press('Control+F4');
    await page.waitForSelector('[data-test=large-view]', { state: 'detached' });
  }
  page.off('request', asked);
  page.off('requestfinished', answered);
  page.off('requestfailed', answered);
});
