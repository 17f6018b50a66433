// Typing in our editor against the bare editor library, in Debian's Chromium against the real back
// end in browser mode, in the same page and the same run: our view with everything the program
// adds, and beside it a view of the library with the same text, the same language and the same
// cursors but none of our extensions (only what several cursors need: more than one range allowed,
// and drawn).
//
// The figure's peer is the library with the language and nothing else: no highlight style, which
// the library leaves to its user. Our view colours the text, so its colouring counts as ours. A
// second library view with the library's default highlight style is timed beside them and printed
// for reference (what a user of the library who wants colours pays). With many cursors the
// library's own typing takes about a minute a key, so a third view, the library with only our
// editor's way of typing at many cursors (one transaction for all), is timed beside them and
// printed for reference: the library's work on such a transaction in a view of its own, whose
// drawing of the cursors measures every one of them (ours draws those in view).
//
// Many cursors: a 1.5 MB file whose 20,000 lines each end with one occurrence of a word, a cursor
// at every line's end, then one key typed at all of them. Select-all-occurrences itself stops at
// 1,001 occurrences by design, so the 20,000 cursors come from the other way a user gets them: the
// whole text selected (Ctrl+A) and split into lines (Ctrl+Shift+L). One cursor: a 10,000-line PHP
// file, keys typed at the end of a line in view, each line taking 20 keys before the cursors move
// to the next line's end. On one line, the keys would carry it past the view's right edge, where
// each key also scrolls the view sideways: our view, 96 characters wide for its gutters and font
// against the library's 120, would reach its edge some 25 keys before the library's, and its keys
// after that would time a scroll as well as the key. Neither part may scroll a view sideways.
//
// Both views have parsed their whole text and taken a few keys to warm up before any key is timed.
// The keys then go to the views in turns, the order of the turn changing with each key, so that
// the machine's other load and the page's own background work (a collection, a timer) touch all
// alike; each figure is a median.
//
// A key's time is measured inside the page on its own clock: from the start of its handling (a
// listener before any of the page's) through the view's DOM update that follows, to the end of the
// next frame, its style, layout and paint included. The key's timestamp is not the start: it also
// counts the key's way from the browser process to the page, the same for every view.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const LINES = Number(process.env.BENCH_EDITOR_LINES) || 20000;
const PHP_LINES = 10000;
// With many cursors the bare library takes about a minute a key (its typing grows with the square
// of the cursors), so that part types fewer keys. A key with one cursor takes up to a frame more or
// less with where it falls between two frames (about 17 ms, as much as the key itself), so its
// medians take many keys.
const KEYS_ONE_CURSOR = { warmUp: 10, timed: 150 };
const KEYS_MANY_CURSORS = { warmUp: 1, timed: 3 };
const KEYS = 'abcdefghijklmnopqrstuvwxyz';
const KEYS_PER_LINE = 20;
const SETTLE_MS = 600;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// At most 77 bytes a line, each ending with the word: its keys keep the line in view in ours, 96
// characters wide, as in the library's, so that no key also scrolls a view sideways.
const lineOf = (n) => `    result${n} = transform(source[${n}], options, 'padding text') + needle`;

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

// The times of the keys typed into the view whose content element `selector` finds, kept in
// window.__typing[name]: from the start of the key's handling to the end of the frame that shows
// its change.
function armTyping(page, name, selector) {
  return page.evaluate(
    ({ name, selector }) => {
      const content = document.querySelector(selector);
      const times = [];
      let key = null;
      (window.__typing ??= {})[name] = times;
      // The message posted from the frame's animation callback arrives once that frame's style,
      // layout and paint are done; a frame that came before the view changed is not the key's.
      const frame = (pending) =>
        requestAnimationFrame(() => {
          if (!pending.changed) return frame(pending);
          const channel = new MessageChannel();
          channel.port1.onmessage = () => times.push(performance.now() - pending.start);
          channel.port2.postMessage(null);
        });
      // The key's start is taken by the listener the page's first script put on the window
      // (installed before any of the page's own); this one, later, only starts the watch.
      window.addEventListener(
        'keydown',
        (event) => {
          if (!content.contains(event.target)) return;
          key = { start: window.__keyStart?.event === event ? window.__keyStart.at : performance.now(), changed: false };
          frame(key);
        },
        true,
      );
      new MutationObserver(() => {
        if (key !== null) key.changed = true;
      }).observe(content, { childList: true, subtree: true, characterData: true });
    },
    { name, selector },
  );
}

// The library's views over our active pane, hidden until their turn, with our editor's text and
// language: "bare" with the library's default highlight style, "plain" with none, "linear" with
// none and our editor's typing at many cursors. `cursors` names
// where their cursors go ("line-ends", or a line whose end takes one). They are kept in
// window.__bench by name.
function addLibraryViews(page, cursors, names) {
  return page.evaluate(
    async ({ cursors, names }) => {
      const { view: V, state: S, language: L, cursors: C } = await window.__uvo.editorLibrary();
      const text = window.__uvo.model.currentText();
      const ours = V.EditorView.findFromDOM(document.querySelector('.pane--active .cm-editor'));
      // Our document's own language extension, once it has loaded: a PHP file of code only takes
      // the code-only variant in our editor, and the library's views parse it the same way.
      while (!ours.state.facet(L.language)) await new Promise((done) => setTimeout(done, 20));
      const language = window.__uvo.model.currentLanguage();
      const box = document.querySelector('.pane--active .cm-editor').getBoundingClientRect();
      const views = (window.__bench = {});
      for (const name of names) {
        const host = document.createElement('div');
        host.className = `bench-${name}`;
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
        const extensions = [language, S.EditorState.allowMultipleSelections.of(true), V.drawSelection(), V.EditorView.theme({ '&': { height: '100%' } })];
        if (name === 'bare') extensions.push(L.syntaxHighlighting(L.defaultHighlightStyle));
        if (name === 'linear') extensions.push(C.manyCursorFastPath);
        const view = new V.EditorView({ state: S.EditorState.create({ doc: text, extensions }), parent: host });
        const { doc } = view.state;
        const ranges = [];
        if (cursors === 'line-ends') for (let n = 1; n < doc.lines; n++) ranges.push(S.EditorSelection.cursor(doc.line(n).to));
        else ranges.push(S.EditorSelection.cursor(doc.line(cursors).to));
        view.dispatch({ selection: S.EditorSelection.create(ranges, ranges.length - 1) });
        views[name] = view;
      }
      // Each view parses the rest of its text in the background once it is idle; the keys are
      // timed in the steady state of all, the whole text parsed, rather than while a parse still
      // runs beside them.
      for (const parsed of [ours, ...Object.values(views)])
        while (!L.syntaxTreeAvailable(parsed.state, parsed.state.doc.length)) {
          L.ensureSyntaxTree(parsed.state, parsed.state.doc.length, 50);
          await new Promise((done) => setTimeout(done, 0));
        }
    },
    { cursors, names },
  );
}

function removeLibraryViews(page) {
  return page.evaluate(() => {
    for (const [name, view] of Object.entries(window.__bench)) {
      view.destroy();
      document.querySelector(`.bench-${name}`).remove();
    }
    window.__bench = {};
    window.__typing = {};
  });
}

// Gives the keys to our view ("ours") or to one of the library's, and waits two frames for the
// switch to settle.
function turnTo(page, name) {
  return page.evaluate(async (name) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
    for (const [other] of Object.entries(window.__bench)) document.querySelector(`.bench-${other}`).style.visibility = other === name ? 'visible' : 'hidden';
    // A view just made visible takes the focus once its style is computed.
    await frame();
    const ours = document.querySelector('.pane--active .cm-content');
    if (name === 'ours') ours.focus();
    else window.__bench[name].focus();
    await frame();
    const focused = name === 'ours' ? document.activeElement === ours : window.__bench[name].hasFocus;
    if (!focused) throw new Error(`the view ${name} did not take the focus`);
  }, name);
}

// Puts every view's cursor, ours and the library's, at the end of line `line`, and lets our view's
// work after the move end.
async function moveCursors(page, line) {
  await page.evaluate(async (line) => {
    const { view: V } = await window.__uvo.editorLibrary();
    const ours = V.EditorView.findFromDOM(document.querySelector('.pane--active .cm-editor'));
    for (const view of [ours, ...Object.values(window.__bench)]) view.dispatch({ selection: { anchor: view.state.doc.line(line).to } });
  }, line);
  await page.waitForTimeout(SETTLE_MS);
}

// Types the keys into the views in turns, the first of a turn moving on with each key; answers
// each view's median after the warm-up. `lineOfKey`, where given, names the line whose end key i
// goes to: the cursors move there before it.
async function typeInTurns(page, { warmUp, timed }, names, lineOfKey) {
  for (const name of names) await armTyping(page, name, name === 'ours' ? '.pane--active .cm-content' : `.bench-${name} .cm-content`);
  for (let i = 0; i < warmUp + timed; i++) {
    if (lineOfKey && i > 0 && lineOfKey(i) !== lineOfKey(i - 1)) await moveCursors(page, lineOfKey(i));
    for (let k = 0; k < names.length; k++) {
      const name = names[(i + k) % names.length];
      await turnTo(page, name);
      await page.keyboard.press(KEYS[i % KEYS.length]);
      await page.waitForFunction(({ name, n }) => window.__typing[name].length >= n, { name, n: i + 1 }, { polling: 'raf', timeout: 600_000 });
      // Our view's work after the key's frame (the status bar, the fold and git gutters, the
      // minimap, the dirty mark: up to 500 ms later) ends before another view's key is timed.
      if (name === 'ours') await page.waitForTimeout(SETTLE_MS);
    }
  }
  const typing = await page.evaluate(() => window.__typing);
  return Object.fromEntries(names.map((name) => [name, median(typing[name].slice(warmUp))]));
}

const typedFor = ({ warmUp, timed }) => Array.from({ length: warmUp + timed }, (_, i) => KEYS[i % KEYS.length]).join('');

// Every key was typed in view: no view, ours or the library's, scrolled sideways.
async function noViewScrolledSideways(page) {
  const scrolled = await page.evaluate(() => [...document.querySelectorAll('.pane--active .cm-scroller, [class^="bench-"] .cm-scroller')].map((s) => s.scrollLeft));
  if (scrolled.some((left) => left !== 0)) throw new Error(`a view scrolled sideways: ${scrolled}`);
}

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
  await addLibraryViews(page, 'line-ends', ['plain', 'linear']);
  const figures = await typeInTurns(page, KEYS_MANY_CURSORS, ['ours', 'plain', 'linear']);
  const typed = typedFor(KEYS_MANY_CURSORS);
  // The first and the last line got every key in both views: the edit reached all the cursors.
  const libraryLines = await page.evaluate(
    (n) => Object.values(window.__bench).flatMap((view) => [1, n].map((k) => view.state.doc.line(k).text)),
    LINES,
  );
  await turnTo(page, 'ours');
  const ourLines = await page.evaluate((n) => {
    const lines = window.__uvo.model.currentText().split('\n');
    return [lines[0], lines[n - 1]];
  }, LINES);
  for (const line of [...ourLines, ...libraryLines]) if (!line.endsWith('needle' + typed)) throw new Error(`a line reads ${JSON.stringify(line)}`);
  await noViewScrolledSideways(page);
  return figures;
}

async function oneCursor(page, project) {
  const file = join(project, 'models.php');
  const text = phpText();
  writeFileSync(file, text);
  await openFile(page, file, '<?php');
  // Lines 12 to 19, the first method's body, each at most 68 characters before its keys.
  const first = 12;
  const lineOfKey = (i) => first + Math.floor(i / KEYS_PER_LINE);
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
  for (let n = 1; n < first; n++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await addLibraryViews(page, first, ['bare', 'plain']);
  const figures = await typeInTurns(page, KEYS_ONE_CURSOR, ['ours', 'bare', 'plain'], lineOfKey);
  const typed = typedFor(KEYS_ONE_CURSOR);
  const lines = text.split('\n');
  const want = Array.from({ length: lineOfKey(typed.length - 1) - first + 1 }, (_, k) => lines[first - 1 + k] + typed.slice(k * KEYS_PER_LINE, (k + 1) * KEYS_PER_LINE));
  const range = [first, first + want.length - 1];
  const libraryLines = await page.evaluate(([from, to]) => Object.values(window.__bench).map((view) => Array.from({ length: to - from + 1 }, (_, k) => view.state.doc.line(from + k).text)), range);
  await turnTo(page, 'ours');
  const ourLines = await page.evaluate(([from, to]) => window.__uvo.model.currentText().split('\n').slice(from - 1, to), range);
  for (const got of [ourLines, ...libraryLines]) if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`the lines read ${JSON.stringify(got)}`);
  await noViewScrolledSideways(page);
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
      // Before any listener of the page, and on the page's clock rather than the event's
      // timestamp, which counts the key's way from the browser to the page as well: the page's
      // own key dispatch listens on the window too, from its start.
      window.addEventListener('keydown', (event) => (window.__keyStart = { event, at: performance.now() }), true);
    });
    await page.goto(address);
    await openProject(page, project);

    const ms = (figure) => `${figure.toFixed(1)} ms`;
    const many = await manyCursors(page, project);
    console.log(`bench: multicursor_edit_ms ${many.ours.toFixed(1)} ms (target <= 100)`);
    console.log(`bench: multicursor_edit_vs_library ${(many.ours / many.plain).toFixed(2)} x (target <= 1.2)`);
    console.log(`  ${LINES} cursors, one key (medians of ${KEYS_MANY_CURSORS.timed}): ours ${ms(many.ours)}, the library ${ms(many.plain)}`);
    console.log(`  the library typing at all cursors in one transaction, as our editor does: ${ms(many.linear)}, ours ${(many.ours / many.linear).toFixed(2)} x that`);
    await removeLibraryViews(page);

    const one = await oneCursor(page, project);
    console.log(`bench: typing_vs_library ${(one.ours / one.plain).toFixed(2)} x (target <= 1.2)`);
    console.log(`  one cursor, ${PHP_LINES}-line PHP file (medians of ${KEYS_ONE_CURSOR.timed}): ours ${ms(one.ours)}, the library ${ms(one.plain)}`);
    console.log(`  the library with its default highlight style: ${ms(one.bare)}, ours ${(one.ours / one.bare).toFixed(2)} x that`);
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
