// The page in Debian's Chromium against the real back end in browser mode: it loads under its
// policy, calls a command through the facade, receives events and a channel stream.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend } from './support.mjs';

let home;
let backend;
let address;
let context;

async function openPage(url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  const response = await page.goto(url);
  await page.waitForSelector('[data-test=core-memory][title="Core 0.8.3"]', { timeout: 60_000 });
  return { page, errors, response };
}

before(async () => {
  home = freshHome('bridge');
  ({ child: backend, address } = await startBackend(home, [], { UVO_TEST_PROBES: '1' }));
  // These tests try what the policy and the bridge must refuse.
  context = await launchBrowser(home, {
    expectedProblems: [
      /^console: Executing inline script violates the following Content Security Policy/,
      /^console: (Connecting to|Fetch API cannot load) '?http:\/\/127\.0\.0\.2:9\//,
      /^command no_such_command: failed "Command no_such_command not found"$/,
      /^command plugin:process\|exit: failed "Command plugin:process\|exit not allowed by ACL"$/,
    ],
  });
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

test('the page loads under its policy and shows the version from the back end', async () => {
  const { page, errors, response } = await openPage(address);
  assert.equal(await page.getAttribute('[data-test=core-memory]', 'title'), 'Core 0.8.3');
  const policy = response.headers()['content-security-policy'];
  assert.match(policy, /default-src 'self'/);
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
  // Every module script of the page is admitted by its hash.
  const hashes = await page.evaluate(async () =>
    Promise.all(
      [...document.querySelectorAll('script[type=module]')].map(async (script) => {
        const bytes = await (await fetch(script.src)).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return `'sha256-${btoa(String.fromCharCode(...digest))}'`;
      }),
    ),
  );
  assert.ok(hashes.length > 0);
  for (const hash of hashes) assert.ok(policy.includes(hash), `${hash} not in ${policy}`);
  // The token leaves the address bar once the page has it.
  assert.ok(!page.url().includes('token'), page.url());

  // The policy is in force: no inline script runs, no connection leaves for another address.
  const blocked = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true';
    document.head.append(script);
    let fetched = true;
    try {
      await fetch('http://127.0.0.2:9/');
    } catch {
      fetched = false;
    }
    await new Promise((r) => setTimeout(r, 50));
    return { inlineRan: window.__inlineRan === true, fetched, violations: window.__violations };
  });
  assert.deepEqual(blocked.inlineRan, false);
  assert.equal(blocked.fetched, false);
  assert.ok(blocked.violations.includes('script-src-elem'), blocked.violations.join());
  assert.ok(blocked.violations.includes('connect-src'), blocked.violations.join());
  assert.deepEqual(errors, []);
  await page.close();
});

test('unknown commands and refused plugin commands reject with the bridge texts', async () => {
  const { page } = await openPage(address);
  const failure = await page.evaluate(() => window.__uvo.shell.invoke('no_such_command').then(() => 'resolved', (e) => e));
  assert.equal(failure, 'Command no_such_command not found');
  const exists = await page.evaluate(() => window.__uvo.backend.fsExists(['/']));
  assert.deepEqual(exists, [true]);
  const refused = await page.evaluate(() => window.__uvo.shell.invoke('plugin:process|exit').catch((e) => e));
  assert.equal(refused, 'Command plugin:process|exit not allowed by ACL');
  await page.close();
});

test('events reach the windows they are sent to', async () => {
  const main = await openPage(address);
  const other = await openPage(address.replace('/#token=', `/?window=w-3#token=`));
  const subscribe = (page) =>
    page.evaluate(async () => {
      window.__heard = [];
      await window.__uvo.shell.listen('uvo:e2e', (record) => window.__heard.push(record.payload));
    });
  await subscribe(main.page);
  await subscribe(other.page);
  await main.page.evaluate(async () => {
    await window.__uvo.shell.emit('uvo:e2e', { to: 'all' });
    await window.__uvo.shell.emit('uvo:e2e', { to: 'w-3' }, 'w-3');
  });
  const heard = (page, count) =>
    page.waitForFunction((n) => window.__heard.length >= n && window.__heard, count).then((h) => h.jsonValue());
  assert.deepEqual(await heard(other.page, 2), [{ to: 'all' }, { to: 'w-3' }]);
  await main.page.waitForTimeout(100);
  assert.deepEqual(await heard(main.page, 1), [{ to: 'all' }]);
  await main.page.close();
  await other.page.close();
});

test('a channel stream arrives whole and in order', async () => {
  const { page } = await openPage(address);
  const result = await page.evaluate(async () => {
    const messages = [];
    const channel = window.__uvo.shell.channel((m) => messages.push(m instanceof Uint8Array ? Array.from(m) : m));
    const reply = await window.__uvo.shell.invoke('plugin:probe|stream', { channel, count: 200 });
    const started = Date.now();
    while (messages.length < 201 && Date.now() - started < 60_000) await new Promise((r) => setTimeout(r, 10));
    return { reply, messages };
  });
  assert.equal(result.reply, 200);
  assert.equal(result.messages.length, 201);
  result.messages.slice(0, 200).forEach((m, i) => assert.deepEqual(m, { n: i }));
  assert.deepEqual(result.messages[200], [0, 1, 254, 255]);
  await page.close();
});

test('browser mode offers its own file picker, loaded on first use', async () => {
  const { page, errors } = await openPage(address);
  const answer = page.evaluate(() => window.__uvo.backend.pickFile('Pick a file'));
  await page.waitForSelector('[data-test=picker-list]');
  assert.equal(await page.textContent('.picker__title'), 'Pick a file');
  // A folder that cannot be listed (so far: no tree_list in this build) is said so, not hidden.
  await page.waitForTimeout(200);
  const problem = await page.$('[data-test=picker-problem]');
  if (problem) assert.match(await problem.textContent(), /tree_list|folder/);
  await page.click('[data-test=picker-cancel]');
  assert.equal(await answer, null);
  assert.equal(await page.$('[data-test=picker-list]'), null);
  assert.deepEqual(errors, []);
  await page.close();
});
