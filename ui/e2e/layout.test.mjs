// The window's dividers dragged with the mouse, in Chromium against the real back end: the edge
// of the tool window on the left and the divider between the project and a project opened for
// consultation take the width they are dragged to, and the window's session keeps both.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, pickFolder, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let project;
let library;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('layout');
  project = join(home, 'project');
  library = join(home, 'library');
  mkdirSync(project, { recursive: true });
  mkdirSync(library, { recursive: true });
  writeFileSync(join(project, 'a.txt'), 'a\n');
  writeFileSync(join(library, 'b.txt'), 'b\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  // The journey reads the saved session to know when the drag was kept.
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

// Drags the handle under `selector` by `dx` pixels, as a hand does: press, a few moves, release.
async function drag(page, selector, dx) {
  const box = await page.locator(selector).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y, { steps: 6 });
  await page.mouse.up();
}

const width = async (page, selector) => (await page.locator(selector).boundingBox()).width;

async function sessionHas(page, check) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const record = await page.evaluate(async () => window.__uvo.backend.sessionRead('main'));
    if (record && check(record)) return;
    if (Date.now() > deadline) assert.fail(`the session did not keep the drag: ${JSON.stringify(record)}`);
    await page.waitForTimeout(200);
  }
}

test("the tool window's edge and the consultation divider take the width they are dragged to, and keep it", async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  const tool = '[data-test=tool-left]';
  const edge = `${tool} > .tool-window__resize`;
  const before = await width(page, tool);
  await drag(page, edge, 120);
  const dragged = await width(page, tool);
  assert.ok(Math.abs(dragged - (before + 120)) <= 2, `dragged from ${before} to ${dragged}`);
  await sessionHas(page, (record) => Math.abs(record.leftWidth - dragged) <= 2);

  // A consulted project beside the tree: its divider shares the tool window's width.
  await runAction(page, 'consultation', 'Open a project for consultation…');
  await pickFolder(page, library);
  await page.locator('[data-test=consult-column] .consult-column__name >> text=library').waitFor();
  const body = await page.locator(`${tool} .tool-window__body--two`).boundingBox();
  const divider = await page.locator('[data-test=consult-divider]').boundingBox();
  // To a quarter of the body from its left side.
  await drag(page, '[data-test=consult-divider]', body.x + body.width * 0.25 - (divider.x + divider.width / 2));
  const projectColumn = await width(page, `${tool} .tool-column`);
  assert.ok(Math.abs(projectColumn / body.width - 0.25) < 0.03, `the project column is ${projectColumn} of ${body.width}`);
  const beside = await width(page, tool);
  await sessionHas(page, (record) => Math.abs(record.leftWidth - beside) <= 2 && record.consult?.root === library && Math.abs(record.consultSplit - 0.25) < 0.03);
  await page.close();

  const again = await context.newPage();
  await again.goto(address);
  await windowRestored(again);
  await again.locator('[data-test=consult-column] .consult-column__name >> text=library').waitFor();
  assert.ok(Math.abs((await width(again, tool)) - beside) <= 2, 'the tool window kept its width');
  const kept = await width(again, `${tool} .tool-column`);
  const keptBody = await again.locator(`${tool} .tool-window__body--two`).boundingBox();
  assert.ok(Math.abs(kept / keptBody.width - 0.25) < 0.03, `the project column came back at ${kept} of ${keptBody.width}`);
  await again.close();
});
