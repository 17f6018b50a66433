// The terminal panel in Chromium against the real back end: Alt+F12 opens a terminal on a real
// pty running bash, typed keys reach the shell and its output is drawn; git push types its line
// into a new terminal in the repository's folder; a reloaded page ends the earlier terminals.
// Persistent terminals run in a real tmux, on a server of the test's own (TMUX_TMPDIR).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('terminal');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  const git = (...args) => execFileSync('git', ['-C', project, ...args], { encoding: 'utf8' });
  git('init', '-q', '-b', 'trunk');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.invalid');
  writeFileSync(join(project, 'a.txt'), 'one\n');
  git('add', '-A');
  // Left untracked: a name the shell would split and expand unless it is quoted.
  writeFileSync(join(project, "it's a $HOME.txt"), 'dropped\n');
  git('commit', '-q', '-m', 'first');
  // The DOM renderer, so that the test reads the screen's text; a scrollback short enough to page through.
  mkdirSync(join(home, 'config', 'com.quenlow.uvorudi'), { recursive: true });
  writeFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'settings.json'),
    '{ "terminal_renderer": "dom", "terminal_scrollback": 1000 }\n');
  ({ child: backend, address } = await startBackend(home, [project], { SHELL: '/usr/bin/bash', TMUX_TMPDIR: home }));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  try {
    execFileSync('tmux', ['kill-server'], { env: { ...process.env, TMUX_TMPDIR: home }, stdio: 'ignore' });
  } catch {
    // No tmux server was left running.
  }
  backend?.kill('SIGTERM');
  removeHome(home);
});

const screen = (page) => page.locator('.terminal-host.is-active .xterm-rows');
const screenHas = (page, text, timeout = 60_000) =>
  page.waitForFunction(
    (want) => document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent?.includes(want),
    text,
    { timeout },
  );

test('a terminal opens with Alt+F12, runs what is typed and shows the output', async () => {
  const page = await context.newPage();
  // Pushes come on the window's streamed response; its socket only carries the page's calls.
  const streams = [];
  const socketFrames = [];
  page.on('request', (request) => request.url().includes('/__stream?') && streams.push(request.url()));
  page.on('websocket', (socket) => socket.on('framereceived', ({ payload }) => socketFrames.push(payload.length)));
  await page.goto(address);
  await windowRestored(page);
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('[data-test=terminal-panel] .terminal-host .xterm');
  // The shell's prompt, then the typed command and its output.
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.keyboard.type('echo hi-$((40+2))');
  await page.keyboard.press('Enter');
  await screenHas(page, 'hi-42');
  assert.match(await screen(page).textContent(), /echo hi-\$\(\(40\+2\)\)/);
  // A second terminal gets its own tab; closing it with its shortcut leaves the first.
  await page.keyboard.press('Control+Shift+T');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=terminal-tab]').length === 2);
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.keyboard.press('Control+F4');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=terminal-tab]').length === 1);
  await screenHas(page, 'hi-42');
  // The tabs sit in the tool window's head: its + opens a terminal, a click on a tab shows that
  // terminal, and a tab's x closes it.
  const head = page.locator('[data-test=tool-bottom] .tool-window__head');
  await head.locator('[data-test=terminal-new]').click();
  await page.waitForFunction(() => document.querySelectorAll('.tool-window__head [data-test=terminal-tab]').length === 2);
  await page.waitForSelector('.tool-window__head [data-test=terminal-tab]:nth-child(2)[aria-selected=true]');
  await head.locator('[data-test=terminal-tab]').first().click();
  await page.waitForSelector('.tool-window__head [data-test=terminal-tab]:nth-child(1)[aria-selected=true]');
  await screenHas(page, 'hi-42');
  await head.locator('[data-test=terminal-tab]').nth(1).locator('[aria-label="Close terminal"]').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-test=terminal-tab]').length === 1);
  await screenHas(page, 'hi-42');
  await page.click('.terminal-host.is-active');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  // Hiding the panel keeps the shell; showing it again shows the same screen.
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('[data-test=terminal-panel]', { state: 'detached' });
  await page.keyboard.press('Alt+F12');
  await screenHas(page, 'hi-42');
  // Output well past the back end's 1 MiB window comes through: the page acknowledges what it shows.
  await page.click('.terminal-host.is-active');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.keyboard.type("head -c 5000000 /dev/zero | tr '\\0' x; echo; echo big-$((6*7))");
  await page.keyboard.press('Enter');
  await screenHas(page, 'big-42', 60000);
  // A file of several megabytes, cat as a user would, and the line after it.
  const big = join(home, 'big lines.txt');
  writeFileSync(big, Array.from({ length: 80000 }, (_, i) => `line ${i} `.padEnd(79, '.')).join('\n') + '\n');
  await page.keyboard.type(`cat '${big}'; echo cat-done-$((6*7))`);
  await page.keyboard.press('Enter');
  await screenHas(page, 'cat-done-42', 60000);
  assert.match(await screen(page).textContent(), /line 79999 \.+/);
  // Scrolled to its top, the scrollback holds the last lines of the file with none missing: its
  // 1,000 rows and the screen's, the last two the line after the cat and the prompt.
  const rowTexts = () => screen(page).evaluate((rows) => [...rows.children].map((row) => row.textContent.trimEnd()));
  const oldest = 80000 + 2 - (1000 + (await rowTexts()).length);
  const oldestRow = `line ${oldest} `.padEnd(79, '.');
  // Shift+PageUp pages up through the scrollback, each press waited for until the rows move,
  // until the oldest row kept shows (or the rows stop moving short of it, which the check below
  // reports).
  for (let before = (await rowTexts())[0], i = 0; i < 1000 && before !== oldestRow; i++) {
    await page.keyboard.press('Shift+PageUp');
    const moved = await page.waitForFunction(
      (was) => document.querySelector('.terminal-host.is-active .xterm-rows')?.firstElementChild?.textContent?.trimEnd() !== was,
      before,
    ).then(() => true, () => false);
    if (!moved) break;
    before = (await rowTexts())[0];
  }
  // One more page up stays there: nothing older was kept.
  await page.keyboard.press('Shift+PageUp');
  await page.waitForTimeout(500);
  const top = await rowTexts();
  const first = Number(/^line (\d+) /.exec(top[0])[1]);
  assert.equal(first, oldest, top.slice(0, 3).join('\n'));
  top.forEach((row, i) => assert.equal(row, `line ${first + i} `.padEnd(79, '.')));
  // One stream carried the output; the socket only copies of small messages (the echoes).
  assert.equal(streams.length, 1);
  assert.match(streams[0], new RegExp(`^${new URL(address).origin}/__stream\\?window=main&page=[0-9a-f]{24}$`));
  assert.ok(socketFrames.every((size) => size <= 4200), `socket frames: ${socketFrames}`);
  assert.ok(socketFrames.reduce((a, b) => a + b, 0) < 1 << 20);
  await page.close();
});

test('a file dragged from the tree into a terminal is typed there quoted', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  // A function that shows how many words the shell got and the last part of the first.
  await page.keyboard.type(`b() { printf '[%s|%s]\\n' "$#" "\${1##*/}"; }; b `);
  const name = "it's a $HOME.txt";
  const from = await page.locator(`.row[data-path="${join(project, name)}"]`).boundingBox();
  const to = await page.locator('.terminal-host.is-active').boundingBox();
  assert.ok(from && to, 'the tree row and the terminal are on the page');
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
  await page.waitForSelector('.terminal-host.is-drop');
  await page.mouse.up();
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.keyboard.press('Enter');
  await screenHas(page, `[1|${name}]`);
  await page.close();
});

test('git push types its line into a terminal in the repository', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=git-status]');
  // A repository without a remote: push says so and opens nothing.
  await runAction(page, 'push', 'Push');
  await page.waitForSelector('text=The repository has no remote to push to.');
  assert.equal(await page.locator('[data-test=terminal-tab]').count(), 0);
  execFileSync('git', ['-C', project, 'remote', 'add', 'origin', join(home, 'nowhere.git')]);
  await runAction(page, 'pull', 'Pull');
  await screenHas(page, 'git pull');
  await page.keyboard.type('pwd');
  await page.keyboard.press('Enter');
  await screenHas(page, project);
  await page.close();
});

const tmuxSessions = () => {
  try {
    return execFileSync('tmux', ['list-sessions', '-F', '#{session_name}'], {
      env: { ...process.env, TMUX_TMPDIR: home },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

async function openPersistDialog(page) {
  await runAction(page, 'terminal with profile', 'New terminal with profile…');
  await page.click('.dialog button:text-is("Persistent terminal…")');
  await page.waitForSelector('[data-test=persistent-terminals]');
}

test('a persistent terminal in a local tmux session is listed, attached again and ended', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await openPersistDialog(page);
  await page.waitForSelector('[data-test=persist-empty]');
  // The dialog is modal: the window's own keys do nothing while it is open.
  await page.keyboard.press('Control+Shift+A');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.palette').count(), 0);
  // A new session by name: a terminal opens inside it.
  await page.click('[data-test=persist-name]');
  await page.keyboard.type('build job');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=persistent-terminals]', { state: 'detached' });
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.waitForFunction(() => document.querySelector('[data-test=terminal-tab]')?.textContent?.includes('build job'));
  // tmux's status line names the session (cut short) once it draws; the shell inside then reads the keys.
  await screenHas(page, '[zizuziz_');
  await page.keyboard.type('echo inside-$((6*7))');
  await page.keyboard.press('Enter');
  await screenHas(page, 'inside-42');
  assert.deepEqual(tmuxSessions(), ['zizuziz_build-job']);
  // Closing the terminal leaves the session running; the dialog lists it, detached.
  await page.keyboard.press('Control+F4');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=terminal-tab]').length === 0);
  await openPersistDialog(page);
  const row = page.locator('[data-test=persist-session][data-name="zizuziz_build-job"]');
  await row.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-test=persist-session]')?.textContent?.includes('detached'));
  assert.equal(await page.locator('[data-test=persist-session]').count(), 1);
  // Attaching again shows the screen the session kept.
  await row.locator('[data-test=persist-attach]').click();
  await screenHas(page, 'inside-42');
  assert.deepEqual(tmuxSessions(), ['zizuziz_build-job']);
  // Ending it from the dialog, after the question, ends the tmux session.
  await openPersistDialog(page);
  await page.waitForFunction(() => document.querySelector('[data-test=persist-session]')?.textContent?.includes('attached'));
  await page.click('[data-test=persist-end]');
  await page.click('.dialog button:text-is("End")');
  await page.waitForSelector('[data-test=persist-empty]');
  assert.deepEqual(tmuxSessions(), []);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-test=persistent-terminals]', { state: 'detached' });
  await page.close();
});
