// The agent panel as a user meets it, in Debian's Chromium against the real back end: a custom
// provider served by the test on 127.0.0.1 gets its key (kept in a real Secret Service of the
// test's own session bus), a question in the chat shows the provider's streamed answer piece by
// piece, and a fake agent tool on the PATH runs in the panel and answers a line typed for it.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startSecretService } from './secret-service.mjs';
import { freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let backend;
let address;
let context;
let provider;
const children = [];
const seen = [];
let slowClosed = false;
// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

// An OpenAI-compatible provider: a model list for the key "sk-test", and a streamed answer cut
// inside its lines and inside a two-byte character.
function startProvider() {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      if (req.headers.authorization !== 'Bearer sk-test') {
        res.writeHead(401, { 'content-type': 'application/json' });
        return res.end('{"error":{"message":"bad key"}}');
      }
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ data: [{ id: 'local-model', display_name: 'Local model' }, { id: 'gpt-image-1' }] }));
      }
      if (req.url === '/v1/images/generations') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ data: [{ b64_json: PNG.toString('base64') }] }));
      }
      const asked = JSON.parse(body);
      const last = asked.messages?.[asked.messages.length - 1];
      // Refusals as the providers word them.
      const refusal = { 'Refuse my key': [401, 'bad key'], 'Ask too often': [429, 'Rate limit reached'] }[last?.content];
      if (refusal) {
        res.writeHead(refusal[0], { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ error: { message: refusal[1] } }));
      }
      // A provider that fails inside, a proxy's error page, an answer that was not streamed and a
      // stream of lines no parser reads.
      if (last?.content === 'Fail inside') {
        res.writeHead(500, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ error: { message: 'internal error' } }));
      }
      if (last?.content === 'Behind a proxy') {
        res.writeHead(502, { 'content-type': 'text/html' });
        return res.end('<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center></body></html>\n');
      }
      if (last?.content === 'Answer whole') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Whole answer.' } }] }, null, 2));
      }
      if (last?.content === 'Answer garbled') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        return res.end('data: <not json>\n\ndata: {"unknown": 1}\n\n');
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      // A slow answer: a first piece, then one more a second until the client goes away.
      if (last?.role === 'user' && last.content === 'Answer slowly') {
        res.write('data: {"choices":[{"delta":{"content":"Slowly "}}]}\n\n');
        const timer = setInterval(() => res.write('data: {"choices":[{"delta":{"content":"more "}}]}\n\n'), 1000);
        res.on('close', () => {
          clearInterval(timer);
          slowClosed = true;
        });
        setTimeout(() => res.end(), 30_000);
        return;
      }
      // A question about the tabs is answered by a call of the window's tool, and its result in words.
      if (last?.role === 'user' && last.content === 'Which tabs are open?') {
        res.write('data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call-1","type":"function","function":{"name":"list_tabs","arguments":""}}]}}]}\n\n');
        res.write('data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]}\n\ndata: [DONE]\n\n');
        return res.end();
      }
      if (last?.role === 'tool') {
        const tabs = JSON.parse(last.content);
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: `${tabs.tabs?.length ?? tabs.length} tabs are open.` } }] })}\n\ndata: [DONE]\n\n`);
        return res.end();
      }
      const text = Buffer.from(
        'data: {"choices":[{"delta":{"content":"Olá, "}}]}\n\n' +
          'data: {"choices":[{"delta":{"content":"mundo café"}}]}\n\ndata: [DONE]\n\n',
      );
      const cut = text.indexOf(Buffer.from('é')) + 1;
      for (const piece of [text.subarray(0, 20), text.subarray(20, cut), text.subarray(cut)]) {
        res.write(piece);
        await new Promise((r) => setTimeout(r, 150));
      }
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  home = freshHome('agent');
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'fake-agent'), '#!/bin/sh\necho "ready $1"\nwhile read -r line; do echo "you said: $line"; done\n');
  chmodSync(join(bin, 'fake-agent'), 0o755);
  // A one-prompt tool: it answers only once its input has ended, with all it read.
  writeFileSync(join(bin, 'fake-prompt'), '#!/bin/sh\nall=$(cat)\necho "read: $(printf %s "$all" | tr \'\\n\' \'|\')"\n');
  chmodSync(join(bin, 'fake-prompt'), 0o755);
  // Installed agent tools as the panel finds them: their versions and how they are signed in.
  const tools = {
    codex:
      'case "$1" in --version) echo "codex-cli 0.9.0";; login) echo "Logged in using ChatGPT" >&2;;\n' +
      // As a server it starts a session of the client "uvo-code" and logs it where Codex does.
      'app-server) d="$HOME/.codex/sessions/2026/12/16"; mkdir -p "$d"; f="$d/rollout-2026-12-16T10-00-00-0199aa00-1111-2222-3333-444455556666.jsonl"\n' +
      `  echo '{"type":"session_meta","payload":{"id":"0199aa00-1111-2222-3333-444455556666","originator":"uvo-code"}}' > "$f"; sleep 0.3\n` +
      `  echo '{"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Codex here"}]}}' >> "$f"\n` +
      `  echo '{"type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":12,"window_minutes":300},"secondary":{"used_percent":40,"window_minutes":10080}}}}' >> "$f"\n` +
      '  echo ready; while read -r l; do :; done;;\nesac\n',
    claude: 'case "$1" in --version) echo "2.1.0 (Claude Rudi)";; auth) echo \'{"loggedIn": true, "authMethod": "claude.ai", "email": "me@example.test"}\';; esac\n',
    gemini: 'echo "0.20.0"\n',
  };
  for (const [name, script] of Object.entries(tools)) {
    writeFileSync(join(bin, name), `#!/bin/sh\n${script}`);
    chmodSync(join(bin, name), 0o755);
  }
  mkdirSync(join(home, '.gemini'), { recursive: true });
  writeFileSync(join(home, '.gemini/settings.json'), '{"security": {"auth": {"selectedType": "vertex-ai"}}}');
  writeFileSync(join(home, '.gemini/google_accounts.json'), '{"active": "g@example.test"}');
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), `{\n  "agent_images_dir": ${JSON.stringify(join(home, 'images'))},\n  "agent_image_size": "1024x1024"\n}\n`);
  const secrets = await startSecretService(home, children);
  provider = await startProvider();
  ({ child: backend, address } = await startBackend(home, [], { ...secrets, PATH: `${bin}:${process.env.PATH}` }));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  for (const c of children) c.kill();
  provider?.close();
  removeHome(home);
});

test('a key for a local provider, a question, and the streamed answer', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.waitForSelector('[data-test=agent-panel]');

  const base = `http://127.0.0.1:${provider.address().port}/v1`;
  await page.click('[data-test=agent-custom-name]');
  await page.keyboard.type('Local');
  await page.click('[data-test=agent-custom-base]');
  await page.keyboard.type(base);
  await page.click('[data-test=agent-custom-add]');
  await page.waitForSelector('[data-test=agent-key-state] >> text=No key');

  await page.click('[data-test=agent-key]');
  await page.keyboard.type(' sk-test ');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-key-state] >> text=Key stored');
  await page.waitForSelector('[data-test=agent-model] option:text-is("Local model (local-model)")', { state: 'attached' });
  assert.equal(await page.inputValue('[data-test=agent-model]'), 'local-model');
  assert.equal(await page.inputValue('[data-test=agent-key]'), '');

  await page.click('[data-test=agent-prompt]');
  await page.keyboard.type('Hello?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.agent__msg--assistant >> text=Olá, mundo café', { timeout: 60_000 });
  await page.waitForSelector('[data-test=agent-send]');
  const asked = seen.find((r) => r.method === 'POST');
  assert.equal(asked.url, '/v1/chat/completions');
  assert.equal(asked.auth, 'Bearer sk-test');
  const sent = JSON.parse(asked.body);
  assert.equal(sent.model, 'local-model');
  // The system text says where the user works; the window's read-only tools are offered.
  assert.equal(sent.messages.length, 2);
  assert.equal(sent.messages[0].role, 'system');
  assert.match(sent.messages[0].content, /Uvo Rudi/);
  assert.deepEqual(sent.messages[1], { role: 'user', content: 'Hello?' });
  const offered = sent.tools.map((t) => t.function.name);
  assert.ok(offered.includes('list_tabs') && offered.includes('read_file'), offered.join());
  assert.ok(!offered.includes('edit_file') && !offered.includes('delete_path'), offered.join());

  // A question the provider answers with a tool call: the window runs it and sends the result back.
  const before = seen.length;
  await page.click('[data-test=agent-prompt]');
  await page.keyboard.type('Which tabs are open?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-tool-call] >> text=list_tabs', { timeout: 60_000 });
  await page.waitForSelector('.agent__msg--assistant >> text=/\\d+ tabs are open\\./', { timeout: 60_000 });
  const rounds = seen.slice(before).filter((r) => r.method === 'POST').map((r) => JSON.parse(r.body));
  assert.equal(rounds.length, 2);
  const second = rounds[1].messages;
  assert.deepEqual(second.slice(-2).map((m) => m.role), ['assistant', 'tool']);
  assert.equal(second[second.length - 2].tool_calls[0].function.name, 'list_tabs');
  assert.equal(second[second.length - 1].tool_call_id, 'call-1');
  // The key never comes back to the page.
  assert.ok(!(await page.content()).includes('sk-test'));
  await page.close();
});

test('Stop ends a slow answer, and refusals are shown in words', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]');
  await page.waitForSelector('[data-test=agent-model] option:text-is("Local model (local-model)")', { state: 'attached' });

  await page.click('[data-test=agent-prompt]');
  await page.keyboard.type('Answer slowly');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.agent__msg--assistant >> text=Slowly', { timeout: 60_000 });
  await page.click('[data-test=agent-stop]');
  await page.waitForSelector('[data-test=agent-send]', { timeout: 60_000 });
  // The request itself ended: the provider saw its client go away, long before its own end.
  for (let i = 0; i < 600 && !slowClosed; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(slowClosed, 'the slow answer was not cancelled');
  assert.equal(await page.locator('[data-test=agent-failure]').count(), 0);
  const shown = await page.locator('.agent__msg--assistant').last().textContent();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await page.locator('.agent__msg--assistant').last().textContent(), shown, 'text arrived after Stop');

  const refusals = [
    ['Refuse my key', 'The provider refused the key (HTTP 401: bad key). Check that it was copied whole and is active.'],
    ['Ask too often', 'The provider asked to wait: the per-minute limit was reached (HTTP 429: Rate limit reached).'],
  ];
  for (const [question, words] of refusals) {
    await page.click('[data-test=agent-prompt]');
    await page.keyboard.type(question);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`[data-test=agent-failure] >> text=${JSON.stringify(words)}`, { timeout: 60_000 });
    await page.waitForSelector('[data-test=agent-send]');
  }

  // A failure of the provider is shown once, the request was sent once, and the tools stay.
  const ask = async (question) => {
    await page.click('[data-test=agent-prompt]');
    await page.keyboard.type(question);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-test=agent-send]', { timeout: 60_000 });
  };
  const sent = (question) => seen.filter((r) => r.body.includes(JSON.stringify(question))).map((r) => JSON.parse(r.body));
  await ask('Fail inside');
  await page.waitForSelector('[data-test=agent-failure] >> text="The provider refused the request (HTTP 500: internal error)."');
  assert.equal(sent('Fail inside').length, 1);
  await ask('Which tabs are open?');
  await page.waitForSelector('.agent__msg--assistant >> text=/tabs are open/', { timeout: 60_000 });
  assert.ok(sent('Which tabs are open?').every((body) => Array.isArray(body.tools) && body.tools.length > 0));

  // An error page is named by its title, not shown as markup.
  await ask('Behind a proxy');
  const failure = page.locator('[data-test=agent-failure]');
  await page.waitForSelector('[data-test=agent-failure] >> text=/HTTP 502: a web page instead of an answer \\("502 Bad Gateway"\\)/');
  assert.doesNotMatch(await failure.textContent(), /</);

  // A whole JSON answer is read; a stream nothing reads says so in one sentence.
  await ask('Answer whole');
  await page.waitForSelector('.agent__msg--assistant >> text="Whole answer."', { timeout: 60_000 });
  await ask('Answer garbled');
  await page.waitForSelector('[data-test=agent-failure] >> text=/held nothing this chat could read/');
  await page.close();
});

test('a fake agent tool runs in the panel and answers a typed line', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]'); // the panel stays open
  await page.click('[data-test=agent-tab-tools]');
  await page.click('[data-test=agent-tool-program]');
  await page.keyboard.type('fake-agent');
  await page.click('[data-test=agent-tool-args]');
  await page.keyboard.type('--json');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=ready --json');
  // Enter in the arguments again while the tool runs starts nothing: the running tool goes on.
  await page.click('[data-test=agent-tool-args]');
  await page.keyboard.press('Enter');
  await page.click('[data-test=agent-tool-input]');
  await page.keyboard.type('ping');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=you said: ping');
  const shown = await page.locator('[data-test=agent-tool-output] li').allInnerTexts();
  assert.deepEqual(shown, ['ready --json', 'you said: ping']);
  await page.click('[data-test=agent-tool-stop]');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=The tool ended (code 1).');

  await page.click('[data-test=agent-tool-program]');
  await page.fill('[data-test=agent-tool-program]', 'no-such-agent');
  await page.click('[data-test=agent-tool-start]');
  await page.waitForSelector('[data-test=agent-failure] >> text=no-such-agent');
  await page.close();
});

test('a one-prompt run: the prompt is sent, then the tool reads the end of its input', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  if (!(await page.locator('[data-test=agent-panel]').isVisible())) await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.click('[data-test=agent-tab-tools]');
  await page.fill('[data-test=agent-tool-program]', 'fake-prompt');
  await page.fill('[data-test=agent-tool-args]', '');
  await page.click('[data-test=agent-tool-start]');
  await page.waitForSelector('[data-test=agent-tool-stop]');
  await page.click('[data-test=agent-tool-input]');
  await page.keyboard.type('first line');
  await page.keyboard.press('Enter');
  await page.keyboard.type('the question');
  await page.click('[data-test=agent-tool-end-input]');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=The tool ended (code 0).');
  assert.deepEqual(await page.locator('[data-test=agent-tool-output] li').allInnerTexts(), ['read: first line|the question', 'The tool ended (code 0).']);
  assert.equal(await page.locator('[data-test=agent-tool-end-input]').count(), 0);
  assert.equal(await page.isDisabled('[data-test=agent-tool-input]'), true);
  await page.close();
});

test('the agent tools on the PATH are listed with their versions and how they are signed in', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]');
  await page.click('[data-test=agent-tab-tools]');
  const row = (program) => page.locator(`[data-test=agent-tool-known][data-program=${program}]`);
  await row('agy').waitFor({ timeout: 60_000 });
  await row('codex').locator('text=signed in (ChatGPT)').waitFor({ timeout: 60_000 });
  assert.match(await row('codex').innerText(), /codex-cli 0\.9\.0/);
  assert.match(await row('claude').innerText(), /2\.1\.0 \(Claude Rudi\).*signed in \(claude\.ai, me@example\.test\)/s);
  assert.match(await row('gemini').innerText(), /signed in \(vertex-ai, g@example\.test\)/);
  assert.match(await row('agy').innerText(), /not installed/);
  assert.equal(await row('agy').getByRole('button').isDisabled(), true);

  // Choosing a listed tool puts it in the program field.
  await row('codex').getByRole('button', { name: 'Codex' }).click();
  assert.equal(await page.inputValue('[data-test=agent-tool-program]'), 'codex');
  await page.close();
});

test('an image model makes an image of the message, saved to the folder set and shown', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]');
  await page.click('[data-test=agent-tab-chat]');
  await page.selectOption('[data-test=agent-provider]', 'custom:local');
  await page.waitForSelector('[data-test=agent-key-state] >> text=Key stored');
  await page.waitForSelector('[data-test=agent-model] option[value="gpt-image-1"]', { state: 'attached', timeout: 60_000 });
  await page.selectOption('[data-test=agent-model]', 'gpt-image-1');
  await page.click('[data-test=agent-prompt]');
  await page.keyboard.type('Um gato no telhado');
  await page.keyboard.press('Enter');
  const path = page.locator('[data-test=agent-image-path]');
  await path.waitFor({ timeout: 60_000 });
  const saved = await path.innerText();
  assert.match(saved, new RegExp(`^${join(home, 'images')}/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_um-gato-no-telhado\\.png$`));
  assert.ok(existsSync(saved));
  assert.deepEqual(readFileSync(saved), PNG);
  const asked = JSON.parse(seen.filter((r) => r.url === '/v1/images/generations').pop().body);
  assert.deepEqual(asked, { model: 'gpt-image-1', prompt: 'Um gato no telhado', n: 1, size: '1024x1024' });
  // The image is drawn from its bytes.
  assert.equal(await page.locator('[data-test=agent-image] img').evaluate((img) => img.naturalWidth), 1);
  await page.waitForSelector('.agent__msg--assistant >> text=Made 1 image(s).');
  await page.close();
});

test('Codex run as a server: its session log is followed in the panel with its limits', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]');
  await page.click('[data-test=agent-tab-tools]');
  await page.fill('[data-test=agent-tool-program]', 'codex');
  await page.fill('[data-test=agent-tool-args]', 'app-server');
  await page.click('[data-test=agent-tool-start]');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=ready', { timeout: 60_000 });
  await page.waitForSelector('[data-test=agent-tool-output] >> text=Codex here', { timeout: 60_000 });
  await page.waitForSelector('[data-test=agent-codex-limits] >> text=Codex limits used: 5 h: 12 % · 7 d: 40 %', { timeout: 60_000 });
  await page.click('[data-test=agent-tool-stop]');
  await page.waitForSelector('[data-test=agent-tool-output] >> text=The tool ended (code 1).');
  await page.close();
});

test('the agent settings block lists the stored keys and forgets one', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.keyboard.press('Control+Alt+S');
  await page.getByRole('button', { name: 'AI agent' }).click();
  const block = page.locator('[data-test=agent-settings]');
  await block.waitFor();
  const local = block.locator('[data-test=agent-settings-key][data-provider="custom:local"]');
  await local.locator('text=Key stored').waitFor({ timeout: 60_000 });
  assert.match(await block.locator('[data-test=agent-settings-key][data-provider=openai]').innerText(), /No key/);
  // The MCP server's part and the Antigravity tool's are there too.
  await block.locator('[data-test=mcp-block]').waitFor();
  await block.locator('[data-test=agent-settings-antigravity] >> text=does not know the editor’s MCP server').waitFor();

  await local.getByRole('button', { name: 'Forget key' }).click();
  await local.locator('text=No key').waitFor({ timeout: 60_000 });
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings', { state: 'detached' });
  // The chat no longer has the key either.
  await page.selectOption('[data-test=agent-provider]', 'custom:local');
  await page.waitForSelector('[data-test=agent-key-state] >> text=No key');
  await page.close();
});
