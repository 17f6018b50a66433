// The window's ways out and in, by clicks: About's contact link hands a mail address with this
// version in its subject to the desktop's opener (a stand-in xdg-open that notes what it was
// given), and the title bar's agent button opens and closes the agent panel.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let opened;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('app-links');
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  opened = join(home, 'opened.txt');
  // Written aside and moved in whole: the test reads the file as soon as it exists.
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  ({ child: backend, address } = await startBackend(home, [], { PATH: `${bin}:${process.env.PATH}` }));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

test("About's contact link opens a mail whose subject names this version", async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'about', 'About Uvo Rudi');
  await page.waitForSelector('[data-test=about-version]:not(:text-is(""))');
  await page.click('[data-test=about-contact]');
  const deadline = Date.now() + 60_000;
  while (!existsSync(opened) && Date.now() < deadline) await page.waitForTimeout(50);
  assert.match(readFileSync(opened, 'utf8'), /^mailto:[^?]+@[^?]+\?subject=Uvo%20Rudi%20[0-9A-Za-z.-]+$/);
  await page.close();
});

test("the title bar's agent button opens and closes the agent panel", async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  const button = page.locator('[data-test=titlebar-agent]');
  assert.equal(await button.getAttribute('aria-pressed'), 'false');
  await button.click();
  await page.waitForSelector('[data-test=agent-panel]');
  assert.equal(await button.getAttribute('aria-pressed'), 'true');
  await button.click();
  await page.waitForSelector('[data-test=agent-panel]', { state: 'hidden' });
  await page.close();
});
