// Remote control as a user meets it, in Debian's Chromium against the real back end: the test's
// pairing hub (HTTPS + WSS on 127.0.0.1, e2e/pairing/hub.mjs) and a simulated phone whose crypto
// is WebCrypto's. Remote control is switched on from the agent panel, the QR code and the pair
// code show, the phone asks to pair, its six-digit code is compared and allowed, the chat's state
// reaches the phone sealed, and the phone is removed again. A paired phone then drives the chat of
// a window whose page loaded again: it sends a message to a local provider and follows the
// answer, changes the permission mode and the model, and gets a generated image as a sealed blob.
// An agent tool's permission question, asked through the editor's MCP server, is answered from
// the phone. Remote control turned off and on again resumes the session with its devices; codes
// are made anew, a device goes away, the hub reports an error, the phone stops a long answer and
// is refused while the chat is busy; all devices are removed at once. Last, a start the hub
// refuses shows why, and the hub ending the session (its close code or its message) turns remote
// control off.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startHubWithCertificate } from './pairing/hub.mjs';
import { startSecretService } from './secret-service.mjs';
import { freePort, freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let hub;
let backend;
let address;
let context;
let provider;
let config;
const children = [];
// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

// An OpenAI-compatible provider for the key "sk-test": a chat model and an image model, an answer
// streamed in three pieces (or slowly, for a prompt saying "Take your time"), an image.
function startProvider() {
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const slow = Buffer.concat(chunks).toString().includes('Take your time');
      if (req.headers.authorization !== 'Bearer sk-test') {
        res.writeHead(401, { 'content-type': 'application/json' });
        return res.end('{"error":{"message":"bad key"}}');
      }
      if (req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ data: [{ id: 'local-model' }, { id: 'gpt-image-1' }] }));
      }
      if (req.url === '/v1/images/generations') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ data: [{ b64_json: PNG.toString('base64') }] }));
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      // A slow answer streams for a minute, long enough to be stopped.
      const pieces = slow ? Array.from({ length: 120 }, (_, i) => `word${i} `) : ['Hello ', 'from ', 'the chat'];
      for (const piece of pieces) {
        if (res.destroyed) return;
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`);
        await new Promise((r) => setTimeout(r, slow ? 500 : 150));
      }
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function until(check, what, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  home = freshHome('pairing');
  let ca;
  ({ hub, ca } = await startHubWithCertificate(join(home, 'hub')));
  config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  const mcpPort = await freePort();
  writeFileSync(join(config, 'settings.json'), JSON.stringify({
    agent_remote_hub: hub.url + '/', agent_images_dir: join(home, 'images'), agent_mcp_enabled: true, agent_mcp_port: mcpPort,
  }, null, 2) + '\n');
  provider = await startProvider();
  const secrets = await startSecretService(home, children);
  ({ child: backend, address } = await startBackend(home, [], { ...secrets, UVO_TEST_REMOTE_CA: ca }));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  for (const c of children) c.kill();
  provider?.close();
  await hub?.close();
  removeHome(home);
});

test('pair a phone by its code, reach it with the chat, remove it', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.click('[data-test=agent-tab-remote]');
  await page.waitForSelector('[data-test=remote-status] >> text=Remote control is off');
  await page.click('[data-test=remote-start]');

  await page.waitForSelector('[data-test=remote-qr]');
  const code = await page.textContent('[data-test=remote-pair-code]');
  assert.match(code, /^\d{6}$/);
  assert.ok((await page.textContent('[data-test=remote-pair-url]')).endsWith(`/remoto#${code}`));
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  assert.equal(hub.sessions.size, 1);
  const session = [...hub.sessions.values()][0];

  // The phone asks; the card shows the code the phone computed itself, in two groups.
  const phone = await hub.pairDevice(session, 'Test phone');
  await page.waitForSelector('[data-test=remote-request] >> text=Test phone wants to control this window');
  assert.equal(await page.textContent('[data-test=remote-request-code]'), `${phone.code.slice(0, 3)} ${phone.code.slice(3)}`);
  await page.click('[data-test=remote-allow]');
  await until(() => phone.approved, 'the approval at the phone');
  await page.waitForSelector('[data-test=remote-device][data-online=true] >> text=Test phone');
  assert.equal(await page.locator('[data-test=remote-request]').count(), 0);

  // Joined, the phone gets the chat's state and history, sealed under the key it was given.
  const state = await until(() => phone.events.find((e) => e.type === 'state'), 'the state at the phone');
  assert.equal(state.running, false);
  await until(() => phone.events.some((e) => e.type === 'snapshot'), 'the history at the phone');
  assert.equal(phone.failed ?? 0, 0);
  // The chat has no provider key yet: a message from the phone is refused, in words.
  const early = await hub.sendRequest(session, phone.id, { type: 'send_message', text: 'Hello?' });
  const denied = await until(() => phone.events.find((e) => e.type === 'error' && e.request_id === early.id), 'the refusal');
  assert.equal(denied.rudi, 'denied');
  assert.equal(denied.message, 'The chat of this window does not use an AI provider.');

  // Removed: the hub is told, and the next key goes to nobody.
  await page.click('[data-test=remote-revoke]');
  await until(() => phone.revoked, 'the revocation at the hub');
  await until(() => hub.log.some((l) => l.message?.body?.type === 'rekey' && l.message.body.key_id === 2), 'the new key');
  assert.equal(await page.locator('[data-test=remote-device]').count(), 0);

  // Ending the session tells the hub and leaves the panel off.
  await page.click('[data-test=remote-end]');
  await page.waitForSelector('[data-test=remote-start]');
  await until(() => hub.log.some((l) => l.message?.body?.type === 'close'), 'the close control');
});

test('a phone drives the chat of a window that loaded again', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  // The panel stays open from the journey before (the page keeps that).
  if (!(await page.isVisible('[data-test=agent-panel]'))) await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.waitForSelector('[data-test=agent-panel]');

  // A local provider with its key, as the user sets it up. The key is typed at once, while the
  // new provider is still being written (the write held back, as on a busy machine): it is the
  // new provider's key.
  await page.click('[data-test=agent-custom-name]');
  await page.keyboard.type('Local');
  await page.click('[data-test=agent-custom-base]');
  await page.keyboard.type(`http://127.0.0.1:${provider.address().port}/v1`);
  let held = 0;
  const hold = async (route) => {
    held++;
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue().catch(() => {});
  };
  await page.route('**/__ipc/config_write', hold);
  await page.click('[data-test=agent-custom-add]');
  await page.click('[data-test=agent-key]');
  await page.keyboard.type('sk-test');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=agent-key-state] >> text=Key stored');
  await page.unroute('**/__ipc/config_write', hold);
  assert.ok(held > 0, 'the provider was written while the key was typed');
  await until(async () => (await page.inputValue('[data-test=agent-model]').catch(() => '')) === 'local-model', 'the chat model');

  await page.click('[data-test=agent-tab-remote]');
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  const session = await until(() => [...hub.sessions.values()].find((s) => !s.closed && s.authed), 'the new session');
  const phone = await hub.pairDevice(session, 'Phone');
  await page.click('[data-test=remote-allow]');
  await page.waitForSelector('[data-test=remote-device][data-online=true] >> text=Phone');
  // A second device asks, and the page loads again before the user answers.
  await hub.pairDevice(session, 'Tablet');
  await page.waitForSelector('[data-test=remote-request] >> text=Tablet wants to control this window');

  await page.reload();
  await windowRestored(page);
  await page.waitForSelector('[data-test=agent-panel]');
  await page.click('[data-test=agent-tab-remote]');
  // Remote control came back on by itself, showing the session as it stands.
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  await page.waitForSelector('[data-test=remote-device][data-online=true] >> text=Phone');
  await page.waitForSelector('[data-test=remote-request] >> text=Tablet wants to control this window');
  await page.click('[data-test=remote-deny]');
  await until(() => [...session.devices.values()].find((d) => d.name === 'Tablet')?.denied, 'the denial at the hub');
  await page.click('[data-test=agent-tab-chat]');
  await until(async () => (await page.inputValue('[data-test=agent-model]').catch(() => '')) === 'local-model', 'the chat model after the reload');

  // The phone sends a message: the window's chat asks the provider, and the phone follows the answer.
  const seenBefore = phone.events.length;
  await hub.sendRequest(session, phone.id, { type: 'send_message', text: 'Hello from the phone' });
  await page.waitForSelector('.agent__msg--user >> text=Hello from the phone');
  await page.waitForSelector('.agent__msg--assistant >> text=Hello from the chat');
  const done = await until(() => phone.events.slice(seenBefore).find((e) => e.type === 'assistant_done'), 'the answer at the phone');
  assert.equal(done.text, 'Hello from the chat');
  const later = phone.events.slice(seenBefore);
  assert.ok(later.some((e) => e.type === 'user_message' && e.text === 'Hello from the phone'));
  const deltas = later.filter((e) => e.type === 'assistant_delta').map((e) => e.text).join('');
  assert.equal(deltas, 'Hello from the chat');
  await until(() => phone.events.slice(seenBefore).some((e) => e.type === 'turn_done'), 'the end of the turn');

  // It changes the permission mode: the setting is written and the phone sees the new state.
  await hub.sendRequest(session, phone.id, { type: 'set_settings', mode: 'ask' });
  await until(() => phone.events.some((e) => e.type === 'state' && e.mode === 'ask'), 'the new mode at the phone');
  await until(() => JSON.parse(readFileSync(join(config, 'settings.json'), 'utf8')).agent_chat_permissions === 'ask', 'the mode in the settings');
  const unknown = await hub.sendRequest(session, phone.id, { type: 'set_settings', mode: 'sometimes' });
  const refusal = await until(() => phone.events.find((e) => e.type === 'error' && e.request_id === unknown.id), 'the refusal');
  assert.equal(refusal.rudi, 'unknown_mode');
  assert.equal(refusal.message, 'Unknown permission mode.');

  // It picks the image model and asks for an image: the image reaches it sealed, as a blob.
  await hub.sendRequest(session, phone.id, { type: 'set_settings', model: 'gpt-image-1' });
  await until(async () => (await page.inputValue('[data-test=agent-model]')) === 'gpt-image-1', 'the image model in the window');
  await hub.sendRequest(session, phone.id, { type: 'send_message', text: 'Draw a dot' });
  await page.waitForSelector('[data-test=agent-image]');
  const image = await until(() => phone.events.find((e) => e.type === 'image'), 'the image event at the phone');
  assert.equal(image.images.length, 1);
  const ref = image.images[0];
  assert.equal(ref.mime, 'image/png');
  assert.equal(ref.bytes, PNG.length);
  const opened = await hub.openBlob(session, ref);
  assert.equal(opened, PNG.toString('base64'));
  assert.equal(phone.failed ?? 0, 0);

  await page.click('[data-test=agent-tab-remote]');
  await page.click('[data-test=remote-end]');
  await page.waitForSelector('[data-test=remote-start]');
});

// A command of the bridge, as the page calls it (the MCP client file has no button of its own).
async function bridge(command, args) {
  const url = new URL(address);
  const response = await fetch(`${url.origin}/__ipc/${command}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-uvo-token': url.hash.replace('#token=', ''), 'x-uvo-window': 'main' },
    body: JSON.stringify(args),
  });
  assert.equal(response.status, 200, command);
  return response.json();
}

test("an agent tool's permission question is answered from the phone", async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  if (!(await page.isVisible('[data-test=agent-panel]'))) await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.click('[data-test=agent-tab-remote]');
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  const session = await until(() => [...hub.sessions.values()].find((s) => !s.closed && s.authed && s.devices.size === 0), 'the new session');
  const phone = await hub.pairDevice(session, 'Phone');
  await page.click('[data-test=remote-allow]');
  await until(() => phone.approved, 'the approval');

  // An agent program asks, through the editor's MCP server, whether it may run a command.
  const file = await bridge('mcp_client_config', { window: 'main', format: null, ask: null });
  const entry = JSON.parse(readFileSync(file, 'utf8')).mcpServers['uvo-code'];
  const client = new Client({ name: 'e2e-agent', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers: entry.headers } }));
  const asked = client.callTool({ name: 'approve', arguments: { tool_name: 'Bash', input: { command: 'ls' } } });
  await page.waitForSelector('text=An AI agent asks for permission');
  const question = await until(() => phone.events.find((e) => e.type === 'permission_request' && e.tool === 'Bash'), 'the question at the phone');
  assert.deepEqual(question.input, { command: 'ls' });

  // The phone answers; the window's question goes away and the agent has its answer.
  await hub.sendRequest(session, phone.id, { type: 'answer_permission', permission_id: question.id, answer: 'allow' });
  const answer = JSON.parse((await asked).content[0].text);
  assert.equal(answer.behavior, 'allow');
  await page.waitForSelector('text=An AI agent asks for permission', { state: 'detached' });
  await until(() => phone.events.some((e) => e.type === 'permission_resolved' && e.id === question.id && e.answer === 'allow'), 'the answer at the phone');
  // Asked again for the same question, the phone is told it no longer waits.
  const late = await hub.sendRequest(session, phone.id, { type: 'answer_permission', permission_id: question.id, answer: 'deny' });
  const gone = await until(() => phone.events.find((e) => e.type === 'error' && e.request_id === late.id), 'the refusal');
  assert.equal(gone.rudi, 'expired');
  await client.close();

  await page.click('[data-test=remote-end]');
  await page.waitForSelector('[data-test=remote-start]');
});

// The session's ids at the hub before a start, so that the start's own session can be told.
const sessionIds = () => new Set(hub.sessions.keys());
const newSession = (known) => until(() => [...hub.sessions.values()].find((s) => !known.has(s.id) && s.authed), 'the new session');
const isControl = (type) => (l) => l.message?.kind === 'control' && l.message.body?.type === type;
const remoteMark = (page) => page.evaluate(() => localStorage.getItem('uvo-remote-on'));

async function openRemoteTab() {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  if (!(await page.isVisible('[data-test=agent-panel]'))) await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.click('[data-test=agent-tab-remote]');
  return page;
}

test('turned off and on again, the session resumes with its devices; codes, departures, hub errors, requests', async () => {
  const page = await openRemoteTab();
  const known = sessionIds();
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  const session = await newSession(known);

  // With no device yet the button pairs a first one, with a fresh code; later it makes another.
  const first = await page.textContent('[data-test=remote-pair-code]');
  await page.click('[data-test=remote-new-code] >> text=Pair a device');
  await until(async () => (await page.textContent('[data-test=remote-pair-code]')) !== first, 'a fresh code');
  const phone = await hub.pairDevice(session, 'Phone');
  await page.click('[data-test=remote-allow]');
  await page.waitForSelector('[data-test=remote-device][data-online=true] >> text=Phone');
  const tablet = await hub.pairDevice(session, 'Tablet');
  await page.click('[data-test=remote-allow]');
  await page.waitForSelector('[data-test=remote-device][data-online=true] >> text=Tablet');
  const second = await page.textContent('[data-test=remote-pair-code]');
  await page.click('[data-test=remote-new-code] >> text=Make another code');
  const third = await until(async () => {
    const code = await page.textContent('[data-test=remote-pair-code]');
    return code !== second && code;
  }, 'another code');
  assert.match(third, /^\d{6}$/);
  assert.ok((await page.textContent('[data-test=remote-pair-url]')).endsWith(`/remoto#${third}`));

  // The tablet goes away; the hub reports an error of its own.
  hub.send(session, { v: 1, kind: 'control', body: { type: 'device_left', device_id: tablet.id } });
  await page.waitForSelector('[data-test=remote-device][data-online=false] >> text=Tablet');
  assert.match(await page.textContent('[data-test=remote-device][data-online=false]'), /away/);
  await page.waitForSelector('[data-test=remote-device][data-online=true] >> text=Phone');
  hub.send(session, { v: 1, kind: 'control', body: { type: 'error', rudi: 'rate_limited', message: 'Slow down, please' } });
  await page.waitForSelector('[data-test=remote-error] >> text=Slow down, please');

  // Turned off without ending the session: the hub is not told to close, the mark goes.
  const closes = hub.log.filter(isControl('close')).length;
  await page.click('[data-test=remote-stop]');
  await page.waitForSelector('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=off]');
  assert.equal(await remoteMark(page), null);
  await until(() => !session.socket || session.socket.readyState !== 1, 'the socket closed');
  assert.equal(session.closed, undefined);

  // On again: the same session resumes, with both devices listed and no new pairing.
  const count = hub.sessions.size;
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  assert.equal(hub.sessions.size, count);
  await until(() => session.connections === 2 && session.socket?.readyState === 1, 'the session reconnected');
  await page.waitForSelector('[data-test=remote-device] >> text=Phone');
  await page.waitForSelector('[data-test=remote-device] >> text=Tablet');
  assert.equal(await page.locator('[data-test=remote-device]').count(), 2);
  assert.equal(await remoteMark(page), '1');
  assert.equal(hub.log.filter(isControl('close')).length, closes);

  // The phone still reaches the chat with the key it had: it picks the chat model.
  const picked = phone.events.length;
  await hub.sendRequest(session, phone.id, { type: 'set_settings', model: 'local-model' });
  await until(() => phone.events.slice(picked).some((e) => e.type === 'state' && e.model === 'local-model'), 'the chat model at the phone');
  const unknown = await hub.sendRequest(session, phone.id, { type: 'set_settings', model: 'no-such-model' });
  const notOffered = await until(() => phone.events.find((e) => e.type === 'error' && e.request_id === unknown.id), 'the refusal');
  assert.equal(notOffered.rudi, 'unknown_model');
  assert.equal(notOffered.message, 'The provider does not offer that model.');

  // A long answer: while it streams, a message and a new conversation are refused as busy; a
  // stop ends it.
  const asked = phone.events.length;
  await hub.sendRequest(session, phone.id, { type: 'send_message', text: 'Take your time' });
  await until(() => phone.events.slice(asked).some((e) => e.type === 'assistant_delta'), 'the answer streaming at the phone');
  for (const request of [{ type: 'send_message', text: 'And now?' }, { type: 'new_conversation' }]) {
    const sent = await hub.sendRequest(session, phone.id, request);
    const busy = await until(() => phone.events.find((e) => e.type === 'error' && e.request_id === sent.id), 'the refusal');
    assert.equal(busy.rudi, 'busy', request.type);
    assert.equal(busy.message, 'The chat is answering; try again when it is done.');
  }
  await hub.sendRequest(session, phone.id, { type: 'stop' });
  await until(() => phone.events.slice(asked).some((e) => e.type === 'turn_done'), 'the end of the turn', 60_000);
  const stopped = phone.events.slice(asked).find((e) => e.type === 'assistant_done');
  assert.ok(stopped && !stopped.text.includes('word119'), 'the answer ran to its end');
  await page.click('[data-test=agent-tab-chat]');
  await page.waitForSelector('[data-test=agent-send]');
  await page.waitForSelector('.agent__msg--user >> text=Take your time');

  // A new conversation empties the chat, in the window and at the phone.
  const fresh = phone.events.length;
  await hub.sendRequest(session, phone.id, { type: 'new_conversation' });
  await until(() => phone.events.slice(fresh).some((e) => e.type === 'conversation_started'), 'the new conversation at the phone');
  await page.waitForSelector('.agent__msg--user >> text=Take your time', { state: 'detached' });
  assert.equal(await page.locator('.agent__msg').count(), 0);

  // Every device removed at once.
  await page.click('[data-test=agent-tab-remote]');
  await page.click('[data-test=remote-revoke-all]');
  await until(() => hub.log.some(isControl('revoke_all')), 'the removal at the hub');
  await until(() => phone.revoked && tablet.revoked, 'both devices revoked');
  assert.equal(await page.locator('[data-test=remote-device]').count(), 0);

  await page.click('[data-test=remote-end]');
  await page.waitForSelector('[data-test=remote-start]');
});

test('a refused start shows why; the hub ending the session turns remote control off', async () => {
  const page = await openRemoteTab();
  // The hub refuses to open a session: the reason shows, and remote control stays off.
  hub.refuseNextSession();
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-error] >> text=The remote control server refused');
  assert.match(await page.textContent('[data-test=remote-error]'), /Hub under maintenance/);
  await page.waitForSelector('[data-test=remote-start]');
  assert.equal(await remoteMark(page), null);

  // Tried again it starts; then the hub closes the socket with its session-ending code.
  let known = sessionIds();
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  assert.equal(await page.locator('[data-test=remote-error]').count(), 0);
  let session = await newSession(known);
  assert.equal(await remoteMark(page), '1');
  hub.closeSocket(session, 4004, 'Session expired');
  await page.waitForSelector('[data-test=remote-status][data-state=closed]');
  await page.waitForSelector('[data-test=remote-start]');
  assert.equal(await page.locator('[data-test=remote-stop]').count(), 0);
  assert.equal(await remoteMark(page), null);

  // A new session (the old record is gone); the hub ends it with its control message.
  known = sessionIds();
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  session = await newSession(known);
  hub.send(session, { v: 1, kind: 'control', body: { type: 'session_closed' } });
  await page.waitForSelector('[data-test=remote-status][data-state=closed]');
  await page.waitForSelector('[data-test=remote-start]');
  assert.equal(await remoteMark(page), null);
  assert.equal(await page.locator('[data-test=remote-qr]').count(), 0);

  // Nothing was kept of it: the next start opens a new session again.
  known = sessionIds();
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-status][data-state=online]');
  await newSession(known);
  await page.click('[data-test=remote-end]');
  await page.waitForSelector('[data-test=remote-start]');
});
