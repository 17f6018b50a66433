// Batches of commands in Chromium against the real back end: a batch written in the dialog runs
// step by step in a real terminal (bash with the editor's integration, zsh and dash without it),
// with kept results, conditions, loops and questions; pause, next and stop steer it from the bar;
// every run leaves its log in the batch folder; the same batch runs on several servers of a
// loopback sshd, one left out because it cannot be reached.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pageAnswers, removeHome, startBackend, windowRestored } from './support.mjs';
import { serverWithUserKey } from './sshd.mjs';
import { createServer } from 'node:net';

// A loopback port nothing listens on.
function closedPort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

let home;
let backend;
let address;
let context;
let server;
const configDir = () => join(home, 'config', 'com.quenlow.uvorudi');
const logsDir = () => join(home, 'data', 'com.quenlow.uvorudi', 'Batches', 'logs');

function settings(extra = {}) {
  writeFileSync(join(configDir(), 'settings.json'), JSON.stringify({
    terminal_renderer: 'dom',
    terminal_custom_profiles: [
      { name: 'zsh', program: '/usr/bin/zsh', args: ['-f'] },
      { name: 'dash', program: '/usr/bin/dash', args: ['-i'] },
    ],
    ...extra,
  }));
}

before(async () => {
  home = freshHome('batch');
  mkdirSync(configDir(), { recursive: true });
  settings();
  // A bash login shell, as most servers have: the batch reads exit codes through its integration.
  let userKey;
  ({ server, userKey } = await serverWithUserKey(home, { shell: 'bash' }));
  const user = process.env.USER || 'root';
  const closed = await closedPort();
  const entry = (id, name, port) => ({ id, name, host: '127.0.0.1', port, user, auth: 'key', keyPath: userKey.path, remotePath: home, persist: 'off' });
  writeFileSync(join(configDir(), 'connections.json'), JSON.stringify({
    connections: [entry('c1', 'alpha', server.port), entry('c2', 'beta', server.port), entry('c3', 'gone', closed)],
  }));
  // The file manager is an opener on the PATH that notes what it was asked to open.
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(home, 'opened.txt')}'\n`, { mode: 0o755 });
  ({ child: backend, address } = await startBackend(home, [], {
    SHELL: '/usr/bin/bash', PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: '',
  }));
  context = await launchBrowser(home);
  // The batch's copies go to the browser's clipboard in a browser tab.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
  // The page's back end for reading the clipboard.
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const screenHas = (page, text, timeout = 60_000) =>
  page.waitForFunction(
    (want) => document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent?.includes(want),
    text,
    { timeout },
  );
const status = (page) => page.locator('[data-test=batch-status]');
async function statusIs(page, re, timeout = 60_000) {
  try {
    await page.waitForFunction((source) => new RegExp(source).test(document.querySelector('[data-test=batch-status]')?.textContent?.trim() ?? ''), re.source, { timeout });
  } catch (failure) {
    const rows = await page.locator('.terminal-host.is-active .xterm-rows').textContent().catch(() => '');
    throw new Error(`status "${await status(page).textContent().catch(() => '?')}", not ${re}; screen: ${rows}`, { cause: failure });
  }
}

function logs(script = 'avulsos') {
  const dir = join(logsDir(), script);
  try {
    return readdirSync(dir).sort().map((name) => ({ name, text: readFileSync(join(dir, name), 'utf8') }));
  } catch {
    return [];
  }
}

async function waitForLogs(count, script = 'avulsos') {
  for (let i = 0; i < 600 && logs(script).length < count; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(logs(script).length, count, JSON.stringify(logs(script).map((l) => l.name)));
  return logs(script);
}

async function openShell(page) {
  await page.goto(address);
  await windowRestored(page);
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.waitForFunction(() => /\S\s*$/.test(document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent ?? ''));
}

// Ctrl+Shift+B, the batch typed into the dialog's field, Ctrl+Enter.
async function runBatch(page, text, steps) {
  await page.keyboard.press('Control+Shift+B');
  await page.waitForSelector('[data-test=batch-dialog]');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'batch-text');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type(text);
  await page.waitForFunction((n) => document.querySelectorAll('[data-test=batch-steps] li').length === n, steps);
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  await page.waitForSelector('[data-test=batch-bar]');
}

test('a batch written in the dialog runs in the terminal with kept results, conditions and a loop, and leaves its log', async () => {
  const page = await context.newPage();
  await openShell(page);
  const batch = [
    'echo start-$((1+1))',
    '#uvo save who',
    "printf 'a b\\n'",
    '#uvo if who contains b',
    'echo "got {{who}}"',
    '#uvo foreach n in 1..2',
    'echo item-{{n}}',
    '#uvo end',
    'false',
    '#uvo if ok',
    'echo never-printed',
  ].join('\n');
  await runBatch(page, batch, 6);
  await statusIs(page, /^done in/);
  await screenHas(page, 'item-2');
  const [log] = await waitForLogs(1);
  assert.match(log.name, /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d__Bash\.log$/);
  assert.match(log.text, /^Commands in a batch in .+: 7 commands, /);
  assert.match(log.text, /\[1\/7\] \$ echo start-\$\(\(1\+1\)\)   \(.*rudi 0\)\nstart-2\n/);
  // The kept result goes in as one quoted word, never as code.
  assert.match(log.text, /\[3\/7\] \$ echo "got "'a b'""   \(.*\)\ngot a b\n/);
  assert.match(log.text, /\[4\/7\] \$ echo item-'1'   \(n 1\/2: 1, .*rudi 0\)\nitem-1\n/);
  assert.match(log.text, /\[6\/7\] \$ false   \(.*rudi 1\)\n\(no output\)/);
  assert.match(log.text, /\[7\/7\] \$ echo never-printed\n\(skipped: the condition “ok” did not hold \(rudi: 1\)\)/);
  // The bar's list shows each step; the run's log is listed in the Batches panel.
  await page.click('[data-test=batch-list-toggle]');
  assert.equal(await page.locator('[data-test=batch-list] li').count(), 7);
  await page.click('.stripe__button[data-tool=batches]');
  await page.waitForSelector('[data-test=batches-log] >> text=One-off batch');
  await page.click('[data-test=batch-close]');
  await page.waitForSelector('[data-test=batch-bar]', { state: 'detached' });
  await page.close();
});

test('a step that asks first waits for the answer: Run types it, Skip passes it over', async () => {
  const page = await context.newPage();
  await openShell(page);
  const before = logs().length;
  await page.keyboard.press('Control+Shift+B');
  await page.waitForSelector('[data-test=batch-dialog]');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'batch-text');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type('#uvo confirm "Print the first?"\necho first-$((2+3))\n#uvo confirm\necho second-$((3+4))\necho third-$((4+5))');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=batch-steps] li').length === 3);
  const dialog = page.locator('[data-test=batch-dialog]');
  assert.equal(await dialog.getByText('asks first', { exact: true }).count(), 2);
  await dialog.getByText('Stay close: this batch needs you').waitFor();
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });

  const question = page.getByRole('alertdialog');
  await question.getByText('Print the first?').waitFor({ timeout: 60_000 });
  await statusIs(page, /^waiting for you to decide whether the next command runs/);
  // Nothing is typed while the question is open.
  assert.doesNotMatch(await page.locator('.terminal-host.is-active .xterm-rows').textContent(), /echo first/);
  await question.getByRole('button', { name: 'Run', exact: true }).click();
  await screenHas(page, 'first-5');
  await question.getByText('Run the next command?').waitFor({ timeout: 60_000 });
  await question.getByRole('button', { name: 'Skip', exact: true }).click();
  await statusIs(page, /^done in/);
  await screenHas(page, 'third-9');
  assert.doesNotMatch(await page.locator('.terminal-host.is-active .xterm-rows').textContent(), /second/);
  const log = (await waitForLogs(before + 1)).at(-1).text;
  assert.match(log, /\[1\/3\] \$ echo first-\$\(\(2\+3\)\)   \(.*rudi 0\)\nfirst-5\n/);
  assert.match(log, /\[2\/3\] \$ echo second-\$\(\(3\+4\)\)\n\(skipped: you chose to skip it\)\n/);
  assert.match(log, /\[3\/3\] \$ echo third-\$\(\(4\+5\)\)   \(.*rudi 0\)\nthird-9\n/);
  await page.click('[data-test=batch-close]');
  await page.close();
});

test('pause lets the command in front end and types nothing more; next and stop leave the shell as it is', async () => {
  const page = await context.newPage();
  await openShell(page);
  const before = logs().length;
  // The first command runs until the test lets it end, so the pause comes while it runs however
  // long the click takes on a loaded machine.
  const release = join(home, 'pause-release');
  await runBatch(page, `while ! test -e ${release}; do sleep 0.1; done\necho after-pause\nsleep 30\necho never-typed`, 4);
  await screenHas(page, 'while ! test -e');
  await page.click('[data-test=batch-pause]');
  await statusIs(page, /^pauses after this command/);
  writeFileSync(release, '');
  await statusIs(page, /^paused$/);
  await new Promise((r) => setTimeout(r, 800));
  assert.doesNotMatch(await page.locator('.terminal-host.is-active .xterm-rows').textContent(), /after-pause/);
  await page.click('[data-test=batch-resume]');
  await screenHas(page, 'after-pause');
  await page.waitForFunction(() => document.querySelector('[data-test=batch-count]')?.textContent === '3 of 4');
  await page.click('[data-test=batch-skip]');
  await page.waitForFunction(() => document.querySelector('[data-test=batch-count]')?.textContent === '4 of 4');
  await page.click('[data-test=batch-stop]');
  await statusIs(page, /^stopped$/);
  const log = (await waitForLogs(before + 1)).at(-1);
  assert.match(log.text, /\n\(the batch was stopped before the end\)\n/);
  assert.match(log.text, /\[2\/4\] \$ echo after-pause   \(.*\)\nafter-pause\n/);
  assert.match(log.text, /\[3\/4\] \$ sleep 30   \(.*\)\n[\s\S]*\(the batch went on without waiting for this command to end\)/);
  // The sleep goes on in the terminal: the user ends it there.
  await page.keyboard.press('Control+C');
  await page.close();
});

for (const shell of ['zsh', 'dash']) {
  test(`in ${shell} without the editor's integration the batch teaches or asks for exit codes`, async () => {
    settings({ terminal_profile: `custom:${shell}` });
    const page = await context.newPage();
    await openShell(page);
    const before = logs().length;
    await runBatch(page, `echo in-${shell}\nfalse\n#uvo if code = 1\necho code-seen-${shell}`, 3);
    if (shell === 'dash') {
      // dash has no prompt hook: the runner cannot know the code, and asks.
      const question = page.getByRole('alertdialog');
      await question.getByText(/I do not know the exit code to judge “code = 1”/).waitFor({ timeout: 60_000 });
      await question.getByRole('button', { name: 'Run', exact: true }).click();
    }
    await statusIs(page, /^done in/);
    await screenHas(page, `code-seen-${shell}`);
    const text = await page.locator('.terminal-host.is-active .xterm-rows').textContent();
    assert.doesNotMatch(text, /syntax error|parse error|not found/i);
    const log = (await waitForLogs(before + 1)).at(-1).text;
    if (shell === 'zsh') assert.match(log, /\[2\/3\] \$ false   \(.*rudi 1\)/);
    else assert.doesNotMatch(log, /rudi \d/);
    await page.close();
    settings();
  });
}

test('the same batch runs on several servers, one after the other; one that cannot be reached is left out', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  if (!(await page.locator('[data-test=batches-panel]').count())) await page.click('.stripe__button[data-tool=batches]');
  await page.click('[data-test=batches-new]');
  await page.waitForSelector('[data-test=batch-dialog]');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'batch-text');
  await page.keyboard.type('echo on-$((6*7))\n#uvo save me\nwhoami');
  // No terminal runs: the dialog starts on servers.
  const dialog = page.locator('[data-test=batch-dialog]');
  for (const name of ['alpha', 'beta', 'gone']) await dialog.getByLabel(name).check();
  await dialog.getByRole('button', { name: 'Run on 3 servers' }).click();
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  const onServers = () => logs().filter((l) => /__(alpha|beta|gone)\.log$/.test(l.name));
  for (let i = 0; i < 1500 && onServers().length < 2; i++) await new Promise((r) => setTimeout(r, 100));
  const found = onServers();
  const places = found.map((l) => l.name.split('__')[1]).sort();
  assert.deepEqual(places, ['alpha.log', 'beta.log']);
  for (const { text } of found) {
    assert.match(text, /\[1\/2\] \$ echo on-\$\(\(6\*7\)\)   \(.*rudi 0\)\non-42\n/);
  }
  await page.getByText('gone could not be connected: left out of the batch.').waitFor();
  await page.close();
});

test("a terminal's menu starts a batch in it under its custom title; the log copied mid-step holds the step's output from its start", async () => {
  const page = await context.newPage();
  await openShell(page);
  await page.click('[data-test=terminal-tab]', { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Rename terminal');
  await page.waitForSelector('.dialog__title >> text=Rename terminal');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('prod-web');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=terminal-tab] >> text=prod-web');
  await page.click('.terminal-host.is-active', { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Commands in a batch…');
  await page.waitForSelector('[data-test=batch-dialog] >> text=Commands in a batch in prod-web');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'batch-text');
  // The step prints a line that ends with its own command: only its start mark tells where its output begins.
  const marker = join(home, 'marker.txt');
  const command = `echo first; cat ${marker}; sleep 30`;
  writeFileSync(marker, command + '\n');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type(command);
  await page.waitForFunction(() => document.querySelectorAll('[data-test=batch-steps] li').length === 1);
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('[data-test=batch-bar]');
  await page.waitForFunction((want) => (document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent ?? '').split(want).length > 2, command);
  await page.click('[data-test=batch-copy-log]');
  await pageAnswers(page, async () => (await navigator.clipboard.readText()).includes('(still running)'));
  const log = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(log, /^Commands in a batch in prod-web, .*: 1 commands?, .*\n\(the batch is still running\)\n/);
  assert.ok(log.includes(`\nfirst\n${command}\n(still running)\n`), log);
  await page.click('.terminal-host.is-active');
  await page.keyboard.press('Control+C');
  await statusIs(page, /^done in/);
  await page.close();
});

test("the batches panel's row menus run a saved batch and delete a log; its tool opens the batch folder itself", async () => {
  const scripts = join(home, 'data', 'com.quenlow.uvorudi', 'Batches', 'scripts');
  mkdirSync(scripts, { recursive: true });
  writeFileSync(join(scripts, 'hello.sh'), '# name: hello\n\necho hello-from-menu\n');
  const page = await context.newPage();
  await openShell(page);
  if (!(await page.locator('[data-test=batches-panel]').count())) await page.click('.stripe__button[data-tool=batches]');
  await page.click('[data-test=batches-panel] button[aria-label=Refresh]');
  await page.click('[data-test=batches-script] >> text=hello', { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Run…');
  await page.waitForSelector('[data-test=batch-dialog] >> text=Batch “hello”');
  assert.equal(await page.locator('[data-test=batch-steps] li').count(), 1);
  // The dialog has the keys, not the menu or the panel that opened it: Escape closes it.
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  // The row's Run button: Ctrl+Enter runs the batch, which leaves a log beside the script's name.
  const prior = logs('hello.sh').length;
  await page.click('[data-test=batches-script]:has-text("hello") [data-test=batches-run]');
  await page.waitForSelector('[data-test=batch-dialog] >> text=Batch “hello”');
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  await statusIs(page, /^done in/);
  await page.waitForFunction(() => (document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent ?? '').includes('hello-from-menu'));
  for (let i = 0; i < 600 && logs('hello.sh').length === prior; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(logs('hello.sh').length, prior + 1);
  // The newest log, the run's just now, is the first row once the panel lists it: before, the
  // first row is an older run's, perhaps of another batch.
  await page.waitForFunction((count) => {
    const names = [...document.querySelectorAll('[data-test=batches-log] .batches__name')].map((e) => e.textContent);
    const hello = (name) => name === 'hello.sh';
    return hello(names[0]) && names.filter(hello).length === count;
  }, prior + 1);
  await page.click('[data-test=batches-log] >> nth=0', { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Delete the log');
  await page.click('.dialog__button >> text=Delete');
  for (let i = 0; i < 600 && logs('hello.sh').length === prior + 1; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(logs('hello.sh').length, prior);
  // The panel's foot lists its tools: the first starts a new batch, which in a terminal that ran a
  // batch starts from that run's text and script.
  await page.click('[data-test=batches-panel] .tools .tool >> text=New batch of commands');
  await page.waitForSelector('[data-test=batch-dialog] >> text=Batch “hello”');
  await page.click('[data-test=batch-dialog] button >> text=Cancel');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  await page.click('[data-test=batches-panel] .tools .tool >> text=Open the batch folder');
  const opened = join(home, 'opened.txt');
  // The opener's file exists before its line is written: waited for until it holds a line.
  const written = () => existsSync(opened) && readFileSync(opened, 'utf8').endsWith('\n');
  for (let i = 0; i < 600 && !written(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(readFileSync(opened, 'utf8'), join(home, 'data', 'com.quenlow.uvorudi', 'Batches') + '\n');
  await page.close();
});

const scriptsDir = () => join(home, 'data', 'com.quenlow.uvorudi', 'Batches', 'scripts');
const dialog = (page) => page.locator('[data-test=batch-dialog]');

async function typeIntoDialog(page, text) {
  await page.locator('[data-test=batch-text]').focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type(text);
}

// The name prompt of Save as: its field has the focus; Enter saves.
async function answerName(page, name, prefilled) {
  await page.waitForSelector('.dialog__input:focus');
  if (prefilled !== undefined) assert.equal(await page.inputValue('.dialog__input'), prefilled);
  await page.keyboard.press('Control+A');
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
}

test('a batch is saved as a named batch, saved over only after asking, and its changes saved with Ctrl+S', async () => {
  const page = await context.newPage();
  await openShell(page);
  await page.keyboard.press('Control+Shift+B');
  await page.waitForSelector('[data-test=batch-dialog]');
  await typeIntoDialog(page, 'echo saved-one');
  // Nothing loaded yet: Ctrl+S asks the name, as Save as does.
  await page.keyboard.press('Control+S');
  await answerName(page, 'ops/web', '');
  await page.getByText('Batch saved: web').waitFor();
  await dialog(page).getByRole('heading', { name: 'Batch “web”' }).waitFor();
  const file = join(scriptsDir(), 'ops', 'web.sh');
  const header = '# Batch of commands of Uvo Rudi: each command runs when the one before ends (Commands in a batch).\n# nome: web\n\n';
  assert.equal(readFileSync(file, 'utf8'), `${header}echo saved-one\n`);
  assert.equal(await dialog(page).getByRole('button', { name: 'Save changes' }).count(), 0);

  // An edit offers Save changes; Ctrl+S saves over the loaded batch without asking, one header kept.
  await page.locator('[data-test=batch-text]').focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('\necho saved-two');
  await dialog(page).getByRole('button', { name: 'Save changes' }).waitFor();
  await page.keyboard.press('Control+S');
  await dialog(page).getByRole('button', { name: 'Save changes' }).waitFor({ state: 'detached' });
  assert.equal(readFileSync(file, 'utf8'), `${header}echo saved-one\necho saved-two\n`);

  // Save as under the existing name asks first; Cancel leaves the file as it was.
  await page.keyboard.type('\necho saved-three');
  await dialog(page).getByRole('button', { name: 'Save as a batch…' }).click();
  await answerName(page, 'ops/web', 'ops/web.sh');
  const question = page.getByRole('alertdialog');
  await question.getByText('A batch “ops/web” exists').waitFor();
  await question.getByText('Saving over it replaces its commands with these.').waitFor();
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(readFileSync(file, 'utf8'), `${header}echo saved-one\necho saved-two\n`);
  // Saving over it replaces the commands.
  await dialog(page).getByRole('button', { name: 'Save as a batch…' }).click();
  await answerName(page, 'ops/web');
  await question.getByRole('button', { name: 'Save over it' }).click();
  await dialog(page).getByRole('button', { name: 'Save changes' }).waitFor({ state: 'detached' });
  assert.equal(readFileSync(file, 'utf8'), `${header}echo saved-one\necho saved-two\necho saved-three\n`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  await page.close();
});

test('a batch with a problem shows it with its line and cannot be run until it is fixed', async () => {
  const page = await context.newPage();
  await openShell(page);
  await page.keyboard.press('Control+Shift+B');
  await page.waitForSelector('[data-test=batch-dialog]');
  await typeIntoDialog(page, 'echo one\n#uvo if total > 3\necho problem-never-ran');
  const problems = page.locator('[data-test=batch-problems]');
  await problems.getByText('line 2: “total” was not kept before (use #uvo save total before the command)').waitFor();
  const run = page.locator('[data-test=batch-run]');
  assert.equal(await run.isDisabled(), true);
  await page.keyboard.press('Control+Enter');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await dialog(page).count(), 1);
  assert.equal(await page.locator('[data-test=batch-bar]').count(), 0);
  // Keeping the name first mends it.
  await typeIntoDialog(page, '#uvo save total\necho 5\n#uvo if total > 3\necho problem-mended');
  await problems.waitFor({ state: 'detached' });
  assert.equal(await run.isDisabled(), false);
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('[data-test=batch-dialog]', { state: 'detached' });
  await statusIs(page, /^done in/);
  await screenHas(page, 'problem-mended');
  await page.close();
});

test('a pattern that backtracks without end is given up after a time limit and the window stays responsive; a kept value goes into a pattern as plain text', async () => {
  const page = await context.newPage();
  await openShell(page);
  const before = logs().length;
  const many = 'a'.repeat(34);
  const batch = [
    `echo ${many}b`,
    '#uvo if output matches (a+)+$',
    'echo hostile-ran',
    '#uvo save pat',
    "printf '%s\\n' '(a+)+$'",
    `echo '${many}b (a+)+$ seen'`,
    '#uvo if output matches {{pat}}',
    'echo filled-ran-$((2*3))',
  ].join('\n');
  await runBatch(page, batch, 5);
  // While the pattern is tried (for its limit of 2 s), the window still answers: before the
  // batch has moved past that step.
  await page.waitForFunction(() => document.querySelector('[data-test=batch-count]')?.textContent === '2 of 5');
  assert.equal(await page.evaluate(() => document.querySelector('[data-test=batch-count]')?.textContent), '2 of 5');
  await statusIs(page, /^done in/);
  await screenHas(page, 'filled-ran-6');
  const log = (await waitForLogs(before + 1)).at(-1).text;
  assert.match(log, /\[2\/5\] \$ echo hostile-ran\n\(skipped: the condition “output matches \(a\+\)\+\$” did not hold \(the pattern took over 2 s to test against the output, so it counts as not holding\)\)/);
  assert.match(log, /\[5\/5\] \$ echo filled-ran-\$\(\(2\*3\)\)   \(.*rudi 0\)\nfilled-ran-6\n/);
  assert.doesNotMatch(await page.locator('.terminal-host.is-active .xterm-rows').textContent(), /hostile-ran/);
  await page.click('[data-test=batch-close]');
  await page.close();
});
