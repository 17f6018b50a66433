// The editor's commands as a user reaches them, in Chromium against the real back end: each case
// opens its own small file, places the caret or selection with keys, runs the command from its
// key, the Edit or Selection menu or Find action, and reads the text, caret, selection and
// cursors that result.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { clickMenu, editorShows, freshHome, launchBrowser, openProject, removeHome, runAction, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let page;

// Nine blocks, each inside the one before, then a second top-level function.
const nested = [
  'function outer() {',
  ...Array.from({ length: 8 }, (_, i) => `${'  '.repeat(i + 1)}if (a${i + 1}) {`),
  `${'  '.repeat(9)}work()`,
  ...Array.from({ length: 8 }, (_, i) => `${'  '.repeat(8 - i)}}`),
  '}',
  'function second() {',
  '  return 1',
  '}',
  '',
];

// The lines shown with the block opened on line `n` (1-based) folded: its first line ends in
// the placeholder and its closing brace.
function foldedAt(n) {
  if (n === 1) return ['function outer() {…}', 'function second() {…}', ''];
  // The block of line n closes on line 20 - n.
  return [...nested.slice(0, n - 1), `${nested[n - 1]}…}`, ...nested.slice(20 - n)];
}

const press = (...keys) => async () => {
  for (const key of keys) await page.keyboard.press(key);
};
const type = (text) => async () => page.keyboard.type(text);
const action = (words, label) => async () => runAction(page, words, label);
const menu = (top, label) => async () => clickMenu(page, top, label);
// A tap of Ctrl and then Ctrl with an arrow: the double-tap chord of the cursor clones.
const ctrlTwice = (arrow) => press('Control', `Control+${arrow}`);

const cases = [
  {
    name: 'commentLine: Ctrl+/ comments the line and steps down; the Edit menu comments the next',
    file: 'comment.js',
    text: 'let a = 1\nlet b = 2\nlet c = 3\n',
    steps: [
      [press('Control+/'), { lines: ['// let a = 1', 'let b = 2', 'let c = 3', ''], caret: '2:4' }],
      [menu('Edit', 'Comment line'), { lines: ['// let a = 1', '// let b = 2', 'let c = 3', ''] }],
      // The keys go back to the editor after the menu.
      [type('x'), { lines: ['// let a = 1', '// let b = 2', 'let c x= 3', ''] }],
    ],
  },
  {
    name: 'startNewLineBefore: Ctrl+Alt+Enter opens an indented line above',
    file: 'above.js',
    text: 'function f() {\n  return 1\n}\n',
    setup: press('ArrowDown', 'End'),
    steps: [[press('Control+Alt+Enter'), { caret: '2:3' }], [type('x'), { lines: ['function f() {', '  x', '  return 1', '}', ''] }]],
  },
  {
    name: 'extendSelection and shrinkSelection: Ctrl+W grows to the word and its parent, Ctrl+Shift+W goes back',
    file: 'extend.js',
    text: 'call(alpha, beta)\n',
    setup: press(...Array(7).fill('ArrowRight')),
    steps: [
      [press('Control+W'), { selection: '1 line, 5 chars', caret: '1:11' }],
      [press('Control+W'), { selection: '1 line, 13 chars' }],
      [press('Control+Shift+W'), { selection: '1 line, 5 chars' }],
      [press('Control+Shift+W'), { selection: '', caret: '1:8' }],
      [menu('Selection', 'Extend selection'), { selection: '1 line, 5 chars' }],
      [menu('Selection', 'Shrink selection'), { caret: '1:8', selection: '' }],
    ],
  },
  {
    name: 'unselectOccurrence: Alt+Shift+J drops the last occurrence taken',
    file: 'unselect.txt',
    text: 'pear pear pear\n',
    steps: [
      [press('Alt+J', 'Alt+J', 'Alt+J'), { cursors: 3, selection: '3 cursors, 1 line, 12 chars' }],
      [press('Alt+Shift+J'), { cursors: 2 }],
      [type('X'), { lines: ['X X pear', ''] }],
    ],
  },
  {
    name: 'splitSelectionIntoLines from the Selection menu: one cursor at the end of each line',
    file: 'split.txt',
    text: 'a\nbb\nccc\n',
    setup: press('Shift+ArrowDown', 'Shift+ArrowDown', 'Shift+End'),
    steps: [
      [menu('Selection', 'Split selection into lines'), { cursors: 3, caret: '3:4', selection: '3 cursors' }],
    ],
  },
  {
    name: 'splitSelectionIntoLines by Ctrl+Shift+L leaves out a last line the selection only touches',
    file: 'split2.txt',
    text: 'a\nbb\nccc\n',
    setup: press('Shift+ArrowDown', 'Shift+ArrowDown'),
    steps: [[press('Control+Shift+L'), { cursors: 2, caret: '2:3' }], [type(';'), { lines: ['a;', 'bb;', 'ccc', ''] }]],
  },
  {
    name: 'cloneCaretAbove: Ctrl, Ctrl+Up adds a cursor on the line above, at most at its end',
    file: 'above2.txt',
    text: 'one\ntwo\nthree\n',
    setup: press('ArrowDown', 'ArrowDown', 'End'),
    steps: [[ctrlTwice('ArrowUp'), { cursors: 2, caret: '2:4' }], [type('!'), { lines: ['one', 'two!', 'three!', ''] }]],
  },
  {
    name: 'cloneCaretBelow: Ctrl, Ctrl+Down and the Selection menu add cursors below',
    file: 'below.txt',
    text: 'one\ntwo\nthree\n',
    setup: press('ArrowRight'),
    steps: [
      [ctrlTwice('ArrowDown'), { cursors: 2, caret: '2:2' }],
      [type('-'), { lines: ['o-ne', 't-wo', 'three', ''] }],
      [menu('Selection', 'Add cursor below'), { cursors: 3, caret: '3:3' }],
    ],
  },
  {
    name: 'format from the Edit menu re-indents a TypeScript function',
    file: 'format.ts',
    text: 'function f() {\nif (x) {\nreturn 1\n}\n}\n',
    steps: [[menu('Edit', 'Format document'), { lines: ['function f() {', '    if (x) {', '        return 1', '    }', '}', ''] }]],
  },
  {
    name: 'find.wordAtCaret: Ctrl+F3 takes the word at the caret and searches for it',
    file: 'word.txt',
    text: 'foo bar foo baz foo\n',
    steps: [[press('Control+F3'), { caret: '1:4', selection: '1 line, 3 chars' }]],
  },
  {
    name: 'softUndo by Ctrl+U and softRedo by Find action step through typing and caret moves',
    file: 'soft.txt',
    text: 'abc def\n',
    steps: [
      [press('End'), { caret: '1:8' }],
      [type('X'), { lines: ['abc defX', ''], caret: '1:9' }],
      [press('Control+U'), { lines: ['abc def', ''], caret: '1:8' }],
      [press('Control+U'), { caret: '1:1' }],
      [action('redo cursor', 'Redo cursor movement'), { caret: '1:8' }],
      [action('redo cursor', 'Redo cursor movement'), { lines: ['abc defX', ''] }],
    ],
  },
  {
    name: 'bookmarks: Ctrl+F11 and Ctrl+Shift+F11 step through them, Shift+F11 lists them, Find action clears them',
    file: 'marks.txt',
    text: 'l1\nl2\nl3\nl4\nl5\n',
    setup: press('ArrowDown', 'F11', 'ArrowDown', 'ArrowDown', 'F11', 'Control+Home'),
    steps: [
      [press('Control+F11'), { caret: '2:1' }],
      [press('Control+F11'), { caret: '4:1' }],
      [press('Control+Shift+F11'), { caret: '2:1' }],
      [
        async () => {
          await page.keyboard.press('Shift+F11');
          await page.waitForSelector('.palette .item__label >> text=l4');
          const labels = await page.locator('.palette .item__label').allTextContents();
          if (labels.join(',') !== 'l2,l4') throw new Error(`bookmarks listed: ${labels}`);
          await page.keyboard.type('l4');
          await page.keyboard.press('Enter');
          await page.waitForSelector('.palette', { state: 'detached' });
        },
        { caret: '4:1' },
      ],
      [
        async () => {
          await page.waitForSelector('.pane--active .cm-bookmark');
          await runAction(page, 'clear bookmarks', 'Clear bookmarks');
          await page.waitForSelector('.pane--active .cm-bookmark', { state: 'detached' });
        },
        { caret: '4:1' },
      ],
    ],
  },
  {
    name: 'pasteFromHistory: Ctrl+Shift+V lists what was copied and pastes the choice',
    file: 'history.txt',
    text: 'first\nsecond\n',
    setup: press('Shift+End', 'Control+C', 'Control+End'),
    steps: [
      [
        async () => {
          await page.keyboard.press('Control+Shift+V');
          await page.waitForSelector('.palette .item__label >> text=first');
          const labels = await page.locator('.palette .item__label').allTextContents();
          if (labels.join(',') !== 'first') throw new Error(`history listed: ${labels}`);
          await page.keyboard.press('Enter');
          await page.waitForSelector('.palette', { state: 'detached' });
        },
        { lines: ['first', 'second', 'first'] },
      ],
    ],
  },
  {
    name: 'pasteAndIndent by Find action pastes the copied path at the block\'s indentation',
    file: 'indent.js',
    text: 'function f() {\n\n}\n',
    setup: press('Control+Shift+C', 'ArrowDown'),
    steps: [[action('paste and indent', 'Paste and indent'), { lines: ['function f() {', `    ${'PATH'}`, '}', ''] }]],
  },
  {
    name: 'numberSelections: Alt+Shift+N numbers three cursors 1, 2, 3',
    file: 'number.txt',
    text: 'x\nx\nx\n',
    setup: async () => {
      await ctrlTwice('ArrowDown')();
      await ctrlTwice('ArrowDown')();
    },
    steps: [[press('Alt+Shift+N'), { lines: ['1x', '2x', '3x', ''], cursors: 3 }]],
  },
  {
    name: 'numberSelectionsAsk from the Selection menu numbers from the start and step typed',
    file: 'number2.txt',
    text: 'x\nx\nx\n',
    setup: async () => {
      await ctrlTwice('ArrowDown')();
      await ctrlTwice('ArrowDown')();
    },
    steps: [
      [
        async () => {
          await clickMenu(page, 'Selection', 'Number selections from…');
          const field = page.getByRole('alertdialog').locator('input');
          await field.waitFor();
          await field.fill('10, 5');
          await field.press('Enter');
          await page.getByRole('alertdialog').waitFor({ state: 'detached' });
        },
        { lines: ['10x', '15x', '20x', ''] },
      ],
    ],
  },
  {
    name: 'foldLevel1 to foldLevel9: Ctrl+K Ctrl+N folds the blocks at that depth',
    file: 'nested.js',
    text: nested.join('\n'),
    steps: [
      ...Array.from({ length: 9 }, (_, i) => [press('Control+K', `Control+${i + 1}`), { lines: foldedAt(i + 1), folds: i === 0 ? 2 : 1 }]),
      [press('Control+K', 'Control+J'), { lines: nested, folds: 0 }],
      [action('fold at level 3', 'Fold at level 3'), { lines: foldedAt(3), folds: 1 }],
    ],
  },
];

before(async () => {
  home = freshHome('editor-commands');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  for (const c of cases) writeFileSync(join(project, c.file), c.text);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  // Copies and Paste and indent go through the browser's clipboard in a browser tab.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

test('opens the project', async () => {
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.waitForSelector(`.row[data-path="${join(project, cases[0].file)}"]`);
});

for (const c of cases) {
  test(c.name, async () => {
    const path = join(project, c.file);
    // A failed case may have left a palette or dialog open.
    if (await page.locator('.palette, [role=alertdialog]').count()) await page.keyboard.press('Escape');
    await page.dblclick(`.row[data-path="${path}"]`);
    await page.waitForSelector(`.tab__title:text-is("${c.file}")`);
    await page.waitForFunction(
      (first) => document.querySelector('.pane--active .cm-content .cm-line')?.textContent === first,
      c.text.split('\n')[0],
    );
    await page.click('.pane--active .cm-content');
    await page.keyboard.press('Control+Home');
    await c.setup?.();
    for (const [run, shows] of c.steps) {
      await run();
      const expected = shows.lines ? { ...shows, lines: shows.lines.map((line) => line.replace('PATH', path)) } : shows;
      await editorShows(page, expected);
    }
  });
}
