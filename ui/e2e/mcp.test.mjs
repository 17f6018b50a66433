// The MCP server as an AI agent meets it, in Debian's Chromium against the real back end: the user
// switches the server on in the settings, a real MCP client (the SDK on Node) is configured from
// the client configuration file the editor writes, and its tool calls are answered by the page;
// the HTTP edge cases with plain requests; switching the server off and on again on its port.
// The project is a git repository, so the agent's git tools read a real one. Terminals run bash
// on real ptys, persistent ones in a real tmux (locally on a tmux server of the test's own, and on
// the test's sshd); the analysis runs an installed package with Debian's php.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { serverWithUserKey } from './sshd.mjs';
import { eventually, freePort, freshHome, launchBrowser, openProject, pageAnswers, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let page;
let port;
let other;
let sshd;
let shop;

// An analysis package of the test's own: a profile and a bridge that answers read-only queries.
const PROFILE = {
  id: 'laravel',
  name: { en: 'Laravel' },
  detect: { files: ['artisan', 'composer.json'] },
  version: [{ lock: { file: 'composer.lock', name: 'laravel/framework' } }],
  facts: [{ id: 'app', label: 'App', from: [{ env: 'APP_NAME' }] }],
  sections: [{ id: 'models', name: 'Models', source: { kind: 'files', include: ['app/Models/*.php'], match: 'extends Model', line: '^class' } }],
  runtime: { kind: 'php', console: ['artisan'], consoleName: 'Artisan' },
};
const BRIDGE = `<?php
$params = json_decode(base64_decode($argv[2]), true);
if ($argv[1] !== 'query') $out = ['error' => 'action', 'message' => 'unknown action'];
elseif (stripos(ltrim($params['sql']), 'select') !== 0) $out = ['error' => 'readonly', 'message' => 'Only reading queries.', 'where' => 'bridge'];
else $out = ['columns' => ['sql', 'offset', 'limit'], 'rows' => [[$params['sql'], $params['offset'], $params['limit']]]];
echo '@@UVO@@' . json_encode($out) . '@@UVO@@';
`;

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// The whole catalog in its order: the built-in tools, then the window's. Browser mode has no
// picture of the page, so the screenshot tool is not offered here.
const CATALOG = [
  'approve', 'list_windows', 'use_window', 'window_state',
  'get_workspace', 'open_project', 'list_projects', 'list_directory', 'find_files', 'search_text', 'read_file',
  'find_in_file', 'list_tabs', 'get_editor_state', 'open_file', 'edit_file', 'write_file', 'set_selection',
  'arrange_editor', 'save_file', 'close_tab', 'create_folder', 'rename_path', 'delete_path',
  'list_terminals', 'list_terminal_profiles', 'open_terminal', 'list_persistent_sessions', 'open_persistent_terminal',
  'end_persistent_terminal', 'run_command', 'send_to_terminal', 'read_terminal', 'close_terminal', 'list_connections',
  'connect_server', 'disconnect_server', 'list_batches', 'read_batch', 'save_batch', 'run_batch', 'get_problems', 'analysis_open', 'analysis_view', 'analysis_query', 'analysis_console', 'git_status', 'git_log', 'git_diff', 'show_panel', 'list_commands', 'run_editor_command', 'offer_actions', 'ask_user', 'notify_user',
];


// A command of the bridge, as the editor's own chat panel calls it (it has no button of its own).
async function bridge(command, args) {
  const url = new URL(address);
  const token = url.hash.replace('#token=', '');
  const response = await fetch(`${url.origin}/__ipc/${command}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-uvo-token': token, 'x-uvo-window': 'main' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  assert.equal(response.status, 200, `${command}: ${text}`);
  return JSON.parse(text);
}

// Switches "Let AIs control Uvo Rudi" in the settings and saves, as the user does.
async function switchServer(on) {
  await page.keyboard.press('Control+Alt+S');
  await page.getByRole('button', { name: 'AI agent' }).click();
  const toggle = page.locator('.row[data-key=agent_mcp_enabled] [role=switch]');
  const state = await toggle.getAttribute('aria-checked');
  if ((state === 'true') !== on) await toggle.click();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForSelector('.settings', { state: 'detached' });
}

async function serverAddress() {
  await page.keyboard.press('Control+Alt+S');
  await page.getByRole('button', { name: 'AI agent' }).click();
  const url = await page.locator('[data-test=mcp-url]').textContent({ timeout: 60_000 });
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings', { state: 'detached' });
  return url;
}

// fetch names the address it connects to as the Host; a rebinding page's browser names its own.
function requestWithHost(url, host, headers, body) {
  const { hostname, port, pathname } = new URL(url);
  return new Promise((resolve, reject) => {
    const request = httpRequest({ hostname, port, path: pathname, method: 'POST', headers: { ...headers, host } }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// A new connection (fetch would reuse one it keeps open, which a stopped server goes on serving).
function refused(url) {
  const { hostname, port: at } = new URL(url);
  return new Promise((resolve) => {
    const socket = connect(Number(at), hostname);
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', () => resolve(true));
  });
}

before(async () => {
  home = freshHome('mcp');
  project = join(home, 'project');
  mkdirSync(join(project, 'docs'), { recursive: true });
  writeFileSync(join(project, 'notes.txt'), 'alpha\nbeta\n');
  const git = (...args) => execFileSync('git', ['-c', 'user.name=E2E', '-c', 'user.email=e2e@example.invalid', ...args], { cwd: project });
  git('init', '-q', '-b', 'main');
  git('add', 'notes.txt');
  git('commit', '-q', '-m', 'First notes');
  other = join(home, 'other');
  mkdirSync(other);
  writeFileSync(join(other, 'readme.md'), '# Other\n');
  // A saved server the agent may connect: a real sshd whose host key the user knows already.
  // A bash login shell, as most servers have: the server terminals report exit codes through it.
  let key;
  ({ server: sshd, userKey: key } = await serverWithUserKey(home, { comment: 'e2e-agent', shell: 'bash' }));
  shop = join(home, 'shop');
  write(join(shop, 'artisan'), "<?php\necho 'artisan ' . implode(' ', array_slice($argv, 1)) . PHP_EOL;\n");
  write(join(shop, 'composer.json'), '{"require": {"php": "^8.1"}}');
  write(join(shop, 'composer.lock'), '{"packages": [{"name": "laravel/framework", "version": "v11.3.1"}]}');
  write(join(shop, '.env'), 'APP_NAME=Shop\n');
  write(join(shop, 'app/Models/User.php'), '<?php\nclass User extends Model {}\n');
  const pkg = join(home, 'data/com.quenlow.uvorudi/Packages/laravel');
  write(join(pkg, '.uvo-package.json'), '{"version": "1.0.0"}');
  write(join(pkg, 'package.json'), '{"type": "analyzer", "analyzer": "rules.json", "bridge": "bridge.php"}');
  write(join(pkg, 'rules.json'), JSON.stringify(PROFILE));
  write(join(pkg, 'bridge.php'), BRIDGE);
  port = await freePort();
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  const server = { id: 'cagent1', name: 'Build box', host: '127.0.0.1', port: sshd.port, user: process.env.USER || 'root', auth: 'key', keyPath: key.path };
  writeFileSync(join(config, 'connections.json'), JSON.stringify({ connections: [server] }));
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ agent_mcp_port: port }));
  ({ child: backend, address } = await startBackend(home, [], { SHELL: '/usr/bin/bash', TMUX_TMPDIR: home }));
  context = await launchBrowser(home);
  page = await context.newPage();
  // The page's back end calls, for a step that waits on the back end's own state.
  await page.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
  await page.goto(address);
  await openProject(page, project, 'docs/');
});

after(async () => {
  await context?.close();
  try {
    execFileSync('tmux', ['kill-server'], { env: { ...process.env, TMUX_TMPDIR: home }, stdio: 'ignore' });
  } catch {
    // No local tmux server was left running.
  }
  backend?.kill('SIGTERM');
  await sshd?.stop();
  removeHome(home);
});

// A client of the SDK configured from the file the editor writes for the main window.
async function connectAgent() {
  const file = await bridge('mcp_client_config', { window: 'main', format: null, ask: null });
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const entry = JSON.parse(readFileSync(file, 'utf8')).mcpServers['uvo-code'];
  assert.equal(entry.type, 'http');
  const transport = new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers: entry.headers } });
  const client = new Client({ name: 'e2e-agent', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, entry };
}

// A tool's answer: the JSON the window writes, or the plain sentence; an error fails the test.
async function answerOf(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const { text } = result.content[0];
  assert.equal(result.isError, false, `${name}: ${text}`);
  return text.startsWith('{') || text.startsWith('[') ? JSON.parse(text) : text;
}

test('an MCP client configured from the written file drives the window', async () => {
  await switchServer(true);
  const url = await serverAddress();
  assert.equal(url, `http://127.0.0.1:${port}/mcp`);

  const { client, transport, entry } = await connectAgent();
  assert.equal(entry.url, url);
  assert.equal(client.getServerVersion().name, 'uvo-code');
  assert.match(client.getInstructions(), /^Uvo Rudi is a code editor/);
  assert.ok(transport.sessionId?.match(/^[0-9a-f]{32}$/));
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), CATALOG);

  const read = await client.callTool({ name: 'read_file', arguments: { path: join(project, 'notes.txt') } });
  assert.equal(read.isError, false);
  const answer = JSON.parse(read.content[0].text);
  assert.equal(answer.text, '1\talpha\n2\tbeta\n3\t');

  // An edit goes through the editor: the tab shows it, and it reaches the disk once saved.
  const edited = await client.callTool({
    name: 'edit_file',
    arguments: { path: join(project, 'notes.txt'), edits: [{ old_text: 'beta', new_text: 'gamma' }], save: true },
  });
  assert.equal(edited.isError, false, edited.content[0].text);
  assert.equal(readFileSync(join(project, 'notes.txt'), 'utf8'), 'alpha\ngamma\n');
  await page.locator('.tab__title:text-is("notes.txt")').waitFor();

  const written = await client.callTool({ name: 'write_file', arguments: { path: join(project, 'docs', 'new.md'), content: '# New\n' } });
  assert.equal(written.isError, false, written.content[0].text);
  assert.equal(readFileSync(join(project, 'docs', 'new.md'), 'utf8'), '# New\n');
  const found = await client.callTool({ name: 'find_in_file', arguments: { path: join(project, 'notes.txt'), query: 'GAM', ignore_case: true } });
  assert.deepEqual(JSON.parse(found.content[0].text).matches, [{ line: 2, text: 'gamma' }]);

  const workspace = await client.callTool({ name: 'get_workspace', arguments: {} });
  assert.deepEqual(JSON.parse(workspace.content[0].text).folders, [project]);

  await client.callTool({ name: 'notify_user', arguments: { message: 'Hello from an agent' } });
  await page.getByText('Hello from an agent').waitFor();

  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, 'Unknown tool "no_such_tool".');

  const windows = await client.callTool({ name: 'list_windows', arguments: {} });
  assert.deepEqual(JSON.parse(windows.content[0].text), [{ inUse: true, title: '', window: 'main' }]);

  // Called all the same, it fails and says why.
  await assert.rejects(client.callTool({ name: 'screenshot', arguments: {} }), /Screenshots need the desktop window/);

  await transport.terminateSession();
  await client.close();
});

test('an agent searches the project, reads its git state and opens projects', async () => {
  const { client, transport } = await connectAgent();
  await answerOf(client, 'use_window', { window: 'main' });
  const notes = join(project, 'notes.txt');

  const found = await answerOf(client, 'search_text', { pattern: 'GAMMA', include: ['*.txt'] });
  assert.deepEqual(found, { files: 1, lines: 1, truncated: false, matches: [`${notes}:2: gamma`] });
  const strict = await answerOf(client, 'search_text', { pattern: 'GAMMA', case_sensitive: true });
  assert.deepEqual(strict.matches, []);
  const files = await answerOf(client, 'find_files', { name: 'newmd' });
  assert.deepEqual(files.paths, [join(project, 'docs', 'new.md')]);
  // A change of the files drops the window's index at any moment; here it lands between the
  // tool's build and its query, which then finds no index: that is no answer about the files.
  const query = /\/__ipc\/files_query$/;
  let held = false;
  await page.route(query, async (route) => {
    // Only the tool's first query waits; the look at the index below (limit 1) and the tool's
    // queries after it pass.
    if (held || route.request().postDataJSON()?.limit === 1) return route.continue();
    held = true;
    writeFileSync(join(project, 'docs', 'passing.tmp'), '');
    rmSync(join(project, 'docs', 'passing.tmp'));
    // The back end drops the list once its watcher has settled the change.
    await pageAnswers(page, async () => (await window.__uvo.backend.filesQuery('newmd', 1)) === null);
    await route.continue();
  });
  const again = await answerOf(client, 'find_files', { name: 'newmd' });
  await page.unroute(query);
  assert.ok(held);
  assert.deepEqual(again.paths, [join(project, 'docs', 'new.md')]);

  // The first test changed notes.txt and wrote docs/new.md in the committed repository.
  const status = await answerOf(client, 'git_status', {});
  assert.equal(status.top, project);
  assert.equal(status.branch, 'main');
  assert.deepEqual(status.files, [['notes.txt', ' M'], ['docs/new.md', '??']]);
  const log = await answerOf(client, 'git_log', {});
  assert.deepEqual(log.commits.map((c) => [c.author, c.subject]), [['E2E', 'First notes']]);
  const diff = await answerOf(client, 'git_diff', { file: notes });
  assert.match(diff.diff, /^-beta\n\+gamma$/m);
  const outside = await client.callTool({ name: 'git_status', arguments: { path: other } });
  assert.equal(outside.isError, true);
  assert.equal(outside.content[0].text, `${other} is not inside a git repository.`);

  // Added as one more folder, the project shows in the tree beside the first one.
  const added = await answerOf(client, 'open_project', { path: other, mode: 'add' });
  assert.deepEqual(added.folders, [project, other]);
  await page.waitForSelector(`.row[data-path="${other}"]`);
  const projects = await answerOf(client, 'list_projects', {});
  assert.deepEqual(projects.folders, [project, other]);
  assert.ok(projects.recent.some((p) => p.path === project));

  await answerOf(client, 'arrange_editor', { layout: '2', tab: notes, column: 1 });
  const workspace = await answerOf(client, 'get_workspace', {});
  assert.equal(workspace.layout, '2');
  assert.deepEqual(workspace.columns[1].tabs.map((t) => t.path), [notes]);
  await answerOf(client, 'arrange_editor', { layout: '1' });

  // In a new window: browser mode opens it as a tab, and the agent drives it by its id.
  const opened = context.waitForEvent('page');
  await answerOf(client, 'open_project', { path: other, mode: 'new_window' });
  const second = await opened;
  let label;
  await eventually(async () => {
    const windows = await answerOf(client, 'list_windows', {});
    label = windows.map((w) => w.window).find((w) => w !== 'main');
    return label;
  });
  assert.match(label ?? '', /^w-/);
  await answerOf(client, 'use_window', { window: label });
  let folders = [];
  await eventually(async () => {
    try {
      folders = (await answerOf(client, 'get_workspace', {})).folders;
    } catch {
      // The new tab may not answer before its page has started.
    }
    return folders[0] === other;
  });
  assert.deepEqual(folders, [other]);
  await answerOf(client, 'use_window', { window: 'main' });
  assert.deepEqual((await answerOf(client, 'get_workspace', {})).folders, [project, other]);
  await second.close();

  await transport.terminateSession();
  await client.close();
});

test('an agent lists the saved servers, connects one and disconnects it', async () => {
  const { client, transport } = await connectAgent();
  const row = page.locator('.ssh-row[data-connection=cagent1]');
  const [listed] = await answerOf(client, 'list_connections');
  assert.deepEqual(listed, { id: 'cagent1', name: 'Build box', address: `${process.env.USER || 'root'}@127.0.0.1:${sshd.port}`, group: null, state: 'idle', home: null });

  const missing = await client.callTool({ name: 'connect_server', arguments: { connection: 'Nowhere' } });
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /No saved server "Nowhere"/);

  // By name, as an agent reads it from the list; the panel shows the server connected.
  const connected = await answerOf(client, 'connect_server', { connection: 'Build box' });
  assert.equal(connected.connection, 'cagent1');
  assert.equal(connected.home, sshd.home);
  const shown = await answerOf(client, 'get_workspace');
  assert.equal(shown.servers[0].state, 'connected');
  await page.locator('.stripe__button[data-tool=connections]').click();
  await page.waitForSelector('.ssh-row[data-connection=cagent1][data-state=connected]');

  assert.deepEqual(await answerOf(client, 'disconnect_server', { connection: 'cagent1' }), { connection: 'cagent1', disconnected: true });
  await page.waitForSelector('.ssh-row[data-connection=cagent1][data-state=idle]');
  assert.equal((await answerOf(client, 'list_connections'))[0].state, 'idle');
  assert.equal(await row.getAttribute('data-state'), 'idle');
  await transport.terminateSession();
  await client.close();
});

// Polls a tool until its answer passes `ok`; the last answer when it never does.
async function until(client, name, args, ok) {
  let answer;
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    answer = await answerOf(client, name, args);
    if (ok(answer)) return answer;
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  return answer;
}

test('an agent runs commands in a terminal, answers a question there and reads it', async () => {
  const { client, transport } = await connectAgent();
  const profiles = await answerOf(client, 'list_terminal_profiles');
  assert.ok(profiles.profiles.some((p) => p.kind === 'shell' && p.id === profiles.default), JSON.stringify(profiles));
  const opened = await answerOf(client, 'open_terminal', { cwd: project, name: 'agent' });
  assert.equal(opened.status, 'running');
  assert.equal(opened.name, 'agent');
  const terminal = opened.terminal;
  await page.waitForSelector('[data-test=terminal-tab]');

  const done = await answerOf(client, 'run_command', { command: 'echo hi-$((40+2)); pwd', terminal });
  assert.equal(done.state, 'done');
  assert.equal(done.exit_code, 0);
  assert.equal(done.output, `hi-42\n${project}`);
  const failed = await answerOf(client, 'run_command', { command: 'ls no-such-thing', terminal });
  assert.deepEqual([failed.state, failed.exit_code], ['done', 2]);
  assert.match(failed.output, /No such file/);

  // A command that asks: the call comes back waiting, the agent answers through the keys.
  const asking = await answerOf(client, 'run_command', { command: 'read -p "Your name? " who; echo "hello $who"', terminal, timeout_seconds: 30 });
  assert.equal(asking.state, 'waiting_for_input');
  assert.match(asking.output, /Your name\? $/);
  await answerOf(client, 'send_to_terminal', { terminal, text: 'Ann', enter: true });
  const read = await until(client, 'read_terminal', { terminal, lines: 5 }, (a) => a.text.includes('hello Ann'));
  assert.match(read.text, /^hello Ann$/m);

  // Still running when the time is up; Ctrl+C ends it and the shell takes commands again.
  const slow = await answerOf(client, 'run_command', { command: 'sleep 30', terminal, timeout_seconds: 1 });
  assert.equal(slow.state, 'still_running');
  await answerOf(client, 'send_to_terminal', { terminal, keys: ['ctrl+c'] });
  const again = await answerOf(client, 'run_command', { command: 'echo back', terminal });
  assert.deepEqual([again.state, again.output], ['done', 'back']);

  const bad = await client.callTool({ name: 'send_to_terminal', arguments: { terminal, keys: ['f13'] } });
  assert.equal(bad.isError, true);
  assert.equal(bad.content[0].text, 'Unknown key "f13".');
  const listed = await answerOf(client, 'list_terminals');
  assert.deepEqual(listed.map((t) => [t.terminal, t.name, t.status, t.server]), [[terminal, 'agent', 'running', null]]);
  assert.deepEqual(await answerOf(client, 'close_terminal', { terminal }), { closed: terminal });
  await page.waitForSelector('[data-test=terminal-tab]', { state: 'detached' });
  assert.deepEqual(await answerOf(client, 'list_terminals'), []);
  const gone = await client.callTool({ name: 'read_terminal', arguments: { terminal } });
  assert.equal(gone.isError, true);
  assert.match(gone.content[0].text, /^No terminal /);
  await transport.terminateSession();
  await client.close();
});

test('an agent saves, reads and runs batches, and its actions are audited', async () => {
  const { client, transport } = await connectAgent();
  const saved = await answerOf(client, 'save_batch', { name: 'greet', description: 'Says hello', commands: 'echo one-$((1+1))\necho two' });
  assert.equal(saved.name, 'greet');
  const again = await client.callTool({ name: 'save_batch', arguments: { name: 'greet', commands: 'true' } });
  assert.equal(again.isError, true);
  assert.equal(again.content[0].text, 'A batch with that name exists: pass overwrite: true to replace it.');
  const listed = await answerOf(client, 'list_batches');
  assert.equal(typeof listed.folder, 'string');
  assert.deepEqual(listed.scripts.map((s) => [s.name, s.description, s.path]), [['greet', 'Says hello', saved.path]]);
  assert.deepEqual(listed.running, []);
  const read = await answerOf(client, 'read_batch', { name: 'GREET' });
  assert.equal(read.path, saved.path);
  assert.match(read.text, /^echo one-\$\(\(1\+1\)\)\necho two$/m);

  const { terminal } = await answerOf(client, 'open_terminal', { cwd: project, name: 'batches' });
  const ran = await answerOf(client, 'run_batch', { name: 'greet', terminal, timeout_seconds: 60 });
  assert.equal(ran.state, 'done', JSON.stringify(ran));
  assert.deepEqual(ran.steps.map((s) => [s.command, s.state, s.exit_code, s.output]), [
    ['echo one-$((1+1))', 'done', 0, 'one-2'],
    ['echo two', 'done', 0, 'two'],
  ]);
  assert.match(ran.log_text, /\[2\/2\] \$ echo two/);

  // While a batch runs in a terminal, commands of the agent's own are refused there. Its first
  // command runs until the test lets it end, however long the calls take on a loaded machine.
  const release = join(home, 'batch-release');
  const slow = answerOf(client, 'run_batch', { commands: `while ! test -e ${release}; do sleep 0.1; done\necho after`, terminal, timeout_seconds: 60 });
  await until(client, 'list_batches', {}, (a) => a.running.some((r) => r.terminal === terminal));
  const refused = await client.callTool({ name: 'run_command', arguments: { command: 'echo cut-in', terminal } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^A batch is running in terminal /);
  writeFileSync(release, '');
  const finished = await slow;
  assert.deepEqual([finished.state, finished.steps.map((s) => s.output)], ['done', ['', 'after']]);
  await answerOf(client, 'run_command', { command: 'echo audited token=hunter2', terminal });

  // The audit of the agent's actions is a log of its own, with secrets left out.
  const logs = (await answerOf(client, 'list_batches')).logs;
  const audit = logs.find((l) => l.batch === 'agente-ia');
  assert.ok(audit, JSON.stringify(logs));
  const audited = (await answerOf(client, 'read_batch', { log: audit.log })).text;
  assert.match(audited, /^\$ greet$/m);
  assert.match(audited, /^\$ echo audited token=••••••$/m);
  assert.doesNotMatch(audited, /hunter2/);
  assert.ok(logs.some((l) => l.batch.startsWith('greet')), JSON.stringify(logs));
  await answerOf(client, 'close_terminal', { terminal });
  await transport.terminateSession();
  await client.close();
});

test('an agent keeps persistent terminals locally and on a server, and ends them', async () => {
  const { client, transport } = await connectAgent();
  // Locally: a tmux session that outlives its terminal.
  const local = await answerOf(client, 'open_persistent_terminal', { name: 'agent job' });
  assert.deepEqual(local.persistent, { tool: 'tmux', name: 'agent job' });
  const listed = await until(client, 'list_persistent_sessions', {}, (a) => a.sessions.length === 1);
  assert.deepEqual(listed.tools, ['tmux', 'screen']);
  assert.deepEqual(listed.sessions.map((s) => [s.tool, s.name]), [['tmux', 'zizuziz_agent-job']]);
  assert.equal(typeof listed.sessions[0].created, 'number');
  await answerOf(client, 'close_terminal', { terminal: local.terminal });
  const detached = await until(client, 'list_persistent_sessions', {}, (a) => a.sessions[0]?.attached === false);
  assert.deepEqual(detached.sessions.map((s) => [s.name, s.attached]), [['zizuziz_agent-job', false]]);
  assert.deepEqual(await answerOf(client, 'end_persistent_terminal', { name: 'agent job' }), { ended: 'zizuziz_agent-job', tool: 'tmux' });
  assert.deepEqual((await answerOf(client, 'list_persistent_sessions')).sessions, []);
  const missing = await client.callTool({ name: 'end_persistent_terminal', arguments: { name: 'agent job' } });
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /^No persistent session "agent job"/);

  // On the saved server (connected first), under a name no other run of the test uses.
  const name = `e2e-${randomBytes(4).toString('hex')}`;
  const remote = await answerOf(client, 'open_persistent_terminal', { name, server: 'Build box', tool: 'tmux' });
  assert.equal(remote.server, 'cagent1');
  // tmux keeps the shell's marks to itself: the prompt coming back ends the wait, without a code.
  const ran = await answerOf(client, 'run_command', { command: 'echo in-$((2*21)); false', terminal: remote.terminal, timeout_seconds: 20 });
  assert.deepEqual([ran.state, ran.exit_code, ran.output], ['done', null, 'in-42']);
  const mine = (a) => a.sessions.filter((s) => s.name === `zizuziz_${name}`);
  const there = await until(client, 'list_persistent_sessions', { server: 'cagent1' }, (a) => mine(a).length === 1);
  assert.deepEqual(mine(there).map((s) => [s.tool, s.attached]), [['tmux', true]]);
  assert.match((await answerOf(client, 'read_terminal', { terminal: remote.terminal })).text, /in-42/);
  // Output longer than tmux's screen is read from the session's scroll-back, whole.
  const long = await answerOf(client, 'run_command', { command: 'seq 1 300', terminal: remote.terminal, timeout_seconds: 20 });
  assert.equal(long.state, 'done');
  assert.deepEqual(long.output.split('\n'), Array.from({ length: 300 }, (_, i) => String(i + 1)));
  await answerOf(client, 'end_persistent_terminal', { name: `zizuziz_${name}`, server: 'Build box' });
  assert.deepEqual(mine(await answerOf(client, 'list_persistent_sessions', { server: 'cagent1' })), []);
  await answerOf(client, 'close_terminal', { terminal: remote.terminal });
  // A plain shell on the server, opened for the command, is taught to report its exit codes.
  const plain = await answerOf(client, 'run_command', { command: 'echo plain; (exit 3)', server: 'Build box', timeout_seconds: 20 });
  assert.deepEqual([plain.state, plain.exit_code, plain.output], ['done', 3, 'plain']);
  const second = await answerOf(client, 'run_command', { command: 'true', terminal: plain.terminal });
  assert.deepEqual([second.state, second.exit_code, second.output], ['done', 0, '']);
  await answerOf(client, 'close_terminal', { terminal: plain.terminal });
  await answerOf(client, 'disconnect_server', { connection: 'cagent1' });
  await transport.terminateSession();
  await client.close();
});

test('an agent reads the problems and the project analysis, queries and runs the console', async () => {
  const { client, transport } = await connectAgent();
  assert.deepEqual(await answerOf(client, 'get_problems'), []);
  const early = await client.callTool({ name: 'analysis_view', arguments: { section: 'models' } });
  assert.equal(early.isError, true);
  assert.equal(early.content[0].text, 'No project is analysed: call analysis_open first.');

  const opened = await answerOf(client, 'analysis_open', { path: join(shop, 'app') });
  assert.equal(opened.root, shop);
  assert.equal(opened.version, '11.3.1');
  assert.deepEqual(opened.facts.map((f) => [f.id, f.value]), [['app', 'Shop']]);
  assert.deepEqual(opened.sections.map((s) => [s.id, s.rows]), [['models', 1]]);
  await page.waitForSelector('.tool-window--bottom');
  const models = await answerOf(client, 'analysis_view', { section: 'models' });
  assert.deepEqual(models.rows.map((r) => [r.name, r.path, r.line]), [['User', 'app/Models/User.php', 2]]);
  const wrong = await client.callTool({ name: 'analysis_view', arguments: { section: 'routes' } });
  assert.equal(wrong.content[0].text, 'No section "routes"; there are: models.');

  const rows = await answerOf(client, 'analysis_query', { sql: 'select 1', offset: 5 });
  assert.deepEqual(rows, { columns: ['sql', 'offset', 'limit'], rows: [['select 1', 5, 100]] });
  const refused = await client.callTool({ name: 'analysis_query', arguments: { sql: 'delete from users' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, 'Only reading queries. — bridge');

  const console = await answerOf(client, 'analysis_console', { command: 'route:list --json' });
  assert.equal(console.exit_code, 0);
  assert.equal(console.output.trim(), 'artisan route:list --json');
  await transport.terminateSession();
  await client.close();
});

test('the endpoint refuses what it must', async () => {
  const status = await bridge('mcp_status', {});
  assert.equal(status.running, true);
  const url = status.url;
  const auth = { authorization: `Bearer ${status.token}`, 'content-type': 'application/json' };
  const post = (body, headers = auth, where = url) => fetch(where, { method: 'POST', headers, body });
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });

  let response = await post(ping, { 'content-type': 'application/json' });
  assert.equal(response.status, 401);
  assert.deepEqual(await response.json(), { error: 'invalid token' });
  response = await post(ping, { ...auth, authorization: `Bearer ${'0'.repeat(64)}` });
  assert.equal(response.status, 401);
  response = await post(ping, auth, url.replace('/mcp', '/other'));
  assert.equal(response.status, 404);
  response = await fetch(url, { headers: auth });
  assert.equal(response.status, 405);
  assert.equal(response.headers.get('allow'), 'POST, DELETE');

  // A page of another site that resolves its own name to the loopback reaches the port under
  // that name: the right token does not make it served.
  const { port } = new URL(url);
  for (const host of [`rebound.example:${port}`, `127.0.0.1:${Number(port) + 1}`]) {
    const refusedHost = await requestWithHost(url, host, auth, ping);
    assert.equal(refusedHost.status, 421, host);
    assert.equal(refusedHost.body.includes('"result"'), false);
  }
  const named = await requestWithHost(url, `localhost:${port}`, auth, ping);
  assert.equal(named.status, 200);

  response = await post('{"jsonrpc": "2.0", "id": 1,');
  assert.equal(response.status, 400);
  assert.deepEqual(await response.json(), { error: { code: -32700, message: 'parse error' }, id: null, jsonrpc: '2.0' });

  // Nesting far past any sensible message: refused as unreadable, and the server goes on.
  response = await post('['.repeat(100_000) + ']'.repeat(100_000));
  assert.equal(response.status, 400);
  assert.equal((await response.json()).error.code, -32700);
  response = await post(ping);
  assert.deepEqual(await response.json(), { id: 1, jsonrpc: '2.0', result: {} });

  response = await post(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'nope' }));
  assert.equal((await response.json()).error.code, -32601);
});

test('switched off and on again, the server answers on the same port', async () => {
  const before = await bridge('mcp_status', {});
  await switchServer(false);
  await page.keyboard.press('Control+Alt+S');
  await page.getByRole('button', { name: 'AI agent' }).click();
  await page.getByText('The MCP server is off.').waitFor();
  await page.keyboard.press('Escape');
  assert.ok(await refused(before.url));
  await switchServer(true);
  const url = await serverAddress();
  assert.equal(url, before.url);
  const again = await bridge('mcp_status', {});
  const response = await fetch(url, {
    method: 'POST',
    headers: { authorization: `Bearer ${again.token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' }),
  });
  assert.equal(response.status, 200);
});
