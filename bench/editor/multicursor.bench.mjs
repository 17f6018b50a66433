// Typing in our editor against the bare editor library, in Debian's Chromium against the real back
// end in browser mode, in the same page and the same run: our view with everything the program
// adds, and beside it a view of the library with the same text, the same language and the same
// cursors but none of our extensions (only what several cursors need: more than one range allowed,
// and drawn). Keys go to the two in turns, so that the machine's other load touches both alike.
//
// Many cursors: a 2 MB file whose 20,000 lines each end with one occurrence of a word, a cursor
// at every line's end, then one key typed at all of them. Select-all-occurrences itself stops at
// 1,001 occurrences by design, so the 20,000 cursors come from the other way a user gets them: the
// whole text selected (Ctrl+A) and split into lines (Ctrl+Shift+L). One cursor: a 10,000-line PHP
// file, keys typed at the end of a line in view.
//
// Each figure is measured inside the page on its own clock: from the key's timestamp, through the
// view's DOM update that follows, to the end of the next frame (its style, layout and paint
// included); the medians of several keys after a few to warm up.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const LINES = Number(process.env.BENCH_EDITOR_LINES) || 20000;
const PHP_LINES = 10000;
// With many cursors the bare library takes about a minute a key (its typing grows with the square
// of the cursors), so that part types fewer keys.
const KEYS_ONE_CURSOR = { warmUp: 3, timed: 15 };
const KEYS_MANY_CURSORS = { warmUp: 1, timed: 3 };
const KEYS = 'abcdefghijklmnopqrstuvwxyz';

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// About 100 bytes a line, 2 MB in all, each line ending with the word.
const lineOf = (n) => `    result${n} = transform(source[${n}], options, 'padding text that fills the line') + needle`;

// A PHP file of classes with methods, about 10,000 lines.
function phpText() {
  const out = ['<?php', '', 'namespace App\\Models;', ''];
  for (let c = 0; out.length < PHP_LINES; c++) {
    out.push(`class Model${c} extends Base`, '{');
    out.push(`    private array $items = [];`, `    protected ?string $name = null;`, '');
    for (let m = 0; m < 8 && out.length < PHP_LINES; m++) {
      out.push(`    public function method${m}(int $count, string $label = 'value'): array`, '    {');
      out.push(`        $result = [];`, `        foreach ($this->items as $key => $item) {`);
      out.push(`            if ($item->count() > $count) {`, `                $result[$key] = sprintf('%s-%d', $label, $item->id);`, '            }');
      out.push('        }', `        return $result; // method ${m} of class ${c}`, '    }', '');
    }
    out.push('}', '');
  }
  return out.slice(0, PHP_LINES).join('\n') + '\n';
}

// Latencies of the keys typed into the view whose content element `selector` finds, kept in
// window.__typing[name].
function armTyping(page, name, selector) {
  return page.evaluate(
    ({ name, selector }) => {
      const content = document.querySelector(selector);
      const latencies = [];
      let pressed = null;
      (window.__typing ??= {})[name] = latencies;
      content.addEventListener('keydown', (event) => (pressed = event.timeStamp), true);
      new MutationObserver(() => {
        if (pressed === null) return;
        const start = pressed;
        pressed = null;
        // The animation frame callback runs before the frame's style, layout and paint: the
        // message posted from it arrives once that frame is done.
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => latencies.push(performance.now() - start);
          channel.port2.postMessage(null);
        });
      }).observe(content, { childList: true, subtree: true, characterData: true });
    },
    { name, selector },
  );
}

// The library's view over our active pane, hidden until its turn, with our editor's text and
// language; `cursors` names where its cursors go ("line-ends", or a line whose end takes one).
function addBareView(page, path, cursors) {
  return page.evaluate(
    async ({ path, cursors }) => {
      const { view: V, state: S, language: L, languages } = await window.__uvo.editorLibrary();
      const text = window.__uvo.model.currentText();
      const box = document.querySelector('.pane--active .cm-editor').getBoundingClientRect();
      const host = document.createElement('div');
      host.className = 'bench-bare';
      Object.assign(host.style, {
        position: 'fixed',
        left: `${box.left}px`,
        top: `${box.top}px`,
        width: `${box.width}px`,
        height: `${box.height}px`,
        zIndex: '10000',
        background: 'white',
        visibility: 'hidden',
      });
      document.body.appendChild(host);
      const language = await languages.loadLanguageSupport(languages.languageForPath(path));
      const state = S.EditorState.create({
        doc: text,
        extensions: [language, S.EditorState.allowMultipleSelections.of(true), V.drawSelection(), V.EditorView.theme({ '&': { height: '100%' } })],
      });
      const view = new V.EditorView({ state, parent: host });
      const { doc } = view.state;
      const ranges = [];
      if (cursors === 'line-ends') for (let n = 1; n < doc.lines; n++) ranges.push(S.EditorSelection.cursor(doc.line(n).to));
      else ranges.push(S.EditorSelection.cursor(doc.line(cursors).to));
      view.dispatch({ selection: S.EditorSelection.create(ranges, ranges.length - 1) });
      // Each view parses the rest of its text in the background once it is idle; the keys are
      // timed in the steady state of both, the whole text parsed, rather than while a parse still
      // runs beside them.
      const ours = V.EditorView.findFromDOM(document.querySelector('.pane--active .cm-editor'));
      for (const parsed of [ours, view])
        while (!L.syntaxTreeAvailable(parsed.state, parsed.state.doc.length)) {
          L.ensureSyntaxTree(parsed.state, parsed.state.doc.length, 50);
          await new Promise((done) => setTimeout(done, 0));
        }
      window.__bare = view;
    },
    { path, cursors },
  );
}

// Gives the keys to our view or to the library's, and waits two frames for the switch to settle.
function turnTo(page, bare) {
  return page.evaluate(async (bare) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
    const host = document.querySelector('.bench-bare');
    host.style.visibility = bare ? 'visible' : 'hidden';
    // A view just made visible takes the focus once its style is computed.
    await frame();
    if (bare) window.__bare.focus();
    else document.querySelector('.pane--active .cm-content').focus();
    await frame();
    const focused = bare ? window.__bare.hasFocus : document.activeElement === document.querySelector('.pane--active .cm-content');
    if (!focused) throw new Error(`the ${bare ? 'bare' : 'our'} view did not take the focus`);
  }, bare);
}

// Types the keys into both views in turns; answers the medians after the warm-up.
async function typeInTurns(page, { warmUp, timed }) {
  await armTyping(page, 'ours', '.pane--active .cm-content');
  await armTyping(page, 'bare', '.bench-bare .cm-content');
  for (let i = 0; i < warmUp + timed; i++) {
    for (const name of ['ours', 'bare']) {
      await turnTo(page, name === 'bare');
      await page.keyboard.press(KEYS[i % KEYS.length]);
      await page.waitForFunction(({ name, n }) => window.__typing[name].length >= n, { name, n: i + 1 }, { polling: 'raf', timeout: 600_000 });
    }
  }
  const typing = await page.evaluate(() => window.__typing);
  return { ours: median(typing.ours.slice(warmUp)), bare: median(typing.bare.slice(warmUp)) };
}

const typedFor = ({ warmUp, timed }) => Array.from({ length: warmUp + timed }, (_, i) => KEYS[i % KEYS.length]).join('');

async function openFile(page, path, firstLine) {
  await page.dblclick(`.row[data-path="${path}"]`);
  await page.waitForFunction((first) => document.querySelector('.pane--active .cm-content .cm-line')?.textContent === first, firstLine);
}

async function manyCursors(page, project) {
  const file = join(project, 'many.js');
  writeFileSync(file, Array.from({ length: LINES }, (_, n) => lineOf(n)).join('\n') + '\n');
  await openFile(page, file, lineOf(0));
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+Shift+L');
  // A cursor on every line in view.
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length > 10, null, { timeout: 60_000 });
  await addBareView(page, file, 'line-ends');
  const figures = await typeInTurns(page, KEYS_MANY_CURSORS);
  const typed = typedFor(KEYS_MANY_CURSORS);
  // The first and the last line got every key in both views: the edit reached all the cursors.
  const bareLines = await page.evaluate((n) => [1, n].map((k) => window.__bare.state.doc.line(k).text), LINES);
  await turnTo(page, false);
  const first = await page.evaluate(() => document.querySelectorAll('.pane--active .cm-content .cm-line')[0]?.textContent ?? '');
  await page.keyboard.press('Control+End');
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction((text) => [...document.querySelectorAll('.pane--active .cm-line')].some((l) => l.textContent.startsWith(text)), `    result${LINES - 1} `);
  const last = await page.evaluate((n) => [...document.querySelectorAll('.pane--active .cm-line')].find((l) => l.textContent.startsWith(`    result${n} `))?.textContent ?? '', LINES - 1);
  for (const line of [first, last, ...bareLines]) if (!line.endsWith('needle' + typed)) throw new Error(`a line reads ${JSON.stringify(line)}`);
  return figures;
}

async function oneCursor(page, project) {
  const file = join(project, 'models.php');
  const text = phpText();
  writeFileSync(file, text);
  await openFile(page, file, '<?php');
  const line = 12;
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
  for (let n = 1; n < line; n++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await addBareView(page, file, line);
  const figures = await typeInTurns(page, KEYS_ONE_CURSOR);
  const typed = typedFor(KEYS_ONE_CURSOR);
  const want = text.split('\n')[line - 1] + typed;
  const bareLine = await page.evaluate((n) => window.__bare.state.doc.line(n).text, line);
  await turnTo(page, false);
  const ourLine = await page.evaluate((n) => window.__uvo.model.currentText().split('\n')[n - 1], line);
  for (const got of [ourLine, bareLine]) if (got !== want) throw new Error(`the line reads ${JSON.stringify(got)}`);
  return figures;
}

async function main() {
  const home = freshHome('bench-editor');
  let backend;
  let context;
  try {
    const project = join(home, 'project');
    mkdirSync(project, { recursive: true });
    let address;
    ({ child: backend, address } = await startBackend(home));
    context = await launchBrowser(home);
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.__UVO_E2E__ = true;
    });
    await page.goto(address);
    await openProject(page, project);

    const many = await manyCursors(page, project);
    console.log(`bench: multicursor_edit_ms ${many.ours.toFixed(1)} ms (target <= 100)`);
    console.log(`bench: multicursor_edit_vs_library ${(many.ours / many.bare).toFixed(2)} x (target <= 1.2)`);
    console.log(`  ${LINES} cursors, one key: ours ${many.ours.toFixed(1)} ms, the bare library ${many.bare.toFixed(1)} ms (medians)`);
    await page.evaluate(() => {
      window.__bare.destroy();
      document.querySelector('.bench-bare').remove();
    });

    const one = await oneCursor(page, project);
    console.log(`bench: typing_vs_library ${(one.ours / one.bare).toFixed(2)} x (target <= 1.2)`);
    console.log(`  one cursor, ${PHP_LINES}-line PHP file: ours ${one.ours.toFixed(1)} ms, the bare library ${one.bare.toFixed(1)} ms (medians)`);
  } finally {
    await context?.close();
    backend?.kill('SIGTERM');
    removeHome(home);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
