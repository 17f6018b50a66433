// Panels and dialogs at their default sizes and at the smallest their edges allow, in Chromium
// with the real back end: the AI chat panel (its chat, tools and remote pages), a comparison in a
// window half a screen wide, and the browser-mode folder picker. Each is photographed (PNG files
// under the system's temporary folder, uvo-e2e-screens) and measured: no field or button is cut,
// none reaches out of its panel, and the bars do not eat the text.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';

const screens = join(tmpdir(), 'uvo-e2e-screens');
let home;
let backend;
let address;
let context;

before(async () => {
  mkdirSync(screens, { recursive: true });
  home = freshHome('sizes');
  mkdirSync(join(home, 'left'));
  mkdirSync(join(home, 'right'));
  writeFileSync(join(home, 'left', 'a.txt'), 'one\ntwo\nthree\n');
  writeFileSync(join(home, 'right', 'a.txt'), 'one\nTWO\nthree\n');
  ({ child: backend, address } = await startBackend(home, ['--diff', join(home, 'left', 'a.txt'), join(home, 'right', 'a.txt')]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

// What is cut or out of place among the controls inside `root`: a field narrower than it needs
// (inputs 100 px, a list box its chosen entry), a button or tab whose text does not fit, or a
// control reaching past the root's edges; and the root scrolling sideways.
function cutControls(page, root) {
  return page.$eval(root, (box) => {
    const problems = [];
    const edge = box.getBoundingClientRect();
    const canvas = document.createElement('canvas').getContext('2d');
    const textWidth = (element, text) => {
      const style = getComputedStyle(element);
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      return canvas.measureText(text).width;
    };
    if (box.scrollWidth > box.clientWidth + 1) problems.push(`${box.className} scrolls sideways: ${box.scrollWidth} > ${box.clientWidth}`);
    for (const control of box.querySelectorAll('input:not([type=checkbox]):not([type=radio]), select, textarea, button')) {
      const rect = control.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      const name = control.dataset.test ?? control.textContent.trim() ?? control.tagName;
      if (rect.left < edge.left - 0.5 || rect.right > edge.right + 0.5) problems.push(`${name} reaches out: ${rect.left}–${rect.right} of ${edge.left}–${edge.right}`);
      if (control.tagName === 'BUTTON') {
        if (control.scrollWidth > control.clientWidth + 1) problems.push(`${name} cut: ${control.scrollWidth} > ${control.clientWidth}`);
      } else if (control.tagName === 'SELECT') {
        const chosen = control.selectedOptions[0]?.textContent ?? '';
        const needed = textWidth(control, chosen) + 20;
        if (rect.width < needed) problems.push(`${name} shows "${chosen}" in ${rect.width} px, needs ${needed}`);
      } else if (rect.width < 100) {
        problems.push(`${name} is ${rect.width} px wide`);
      }
    }
    return problems;
  });
}

async function shoot(page, name) {
  await page.screenshot({ path: join(screens, `${name}.png`) });
}

async function agentPages(page, size) {
  for (const tab of ['chat', 'tools', 'remote']) {
    await page.click(`[data-test=agent-tab-${tab}]`);
    await page.waitForSelector(`[data-test=agent-tab-${tab}].is-on`);
    if (tab === 'chat') await page.waitForSelector('[data-test=agent-provider]');
    await shoot(page, `agent-${tab}-${size}`);
    assert.deepEqual(await cutControls(page, '[data-test=agent-panel]'), [], `${tab} at ${size}`);
  }
  await page.click('[data-test=agent-tab-chat]');
}

test('the AI chat panel shows its fields whole at its default width and at its smallest, in a wide and a narrow window', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.click('[data-test=titlebar-agent]');
  await page.waitForSelector('[data-test=agent-provider]');
  const width = () => page.$eval('[data-test=agent-panel]', (panel) => panel.getBoundingClientRect().width);
  assert.equal(Math.round(await width()), 440);
  await agentPages(page, 'default');

  // Its edge dragged as far right as it goes: the smallest width.
  const edge = await page.$eval('.agent__edge', (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(edge.x, edge.y);
  await page.mouse.down();
  await page.mouse.move(edge.x + 400, edge.y, { steps: 8 });
  await page.mouse.up();
  assert.equal(Math.round(await width()), 340);
  await agentPages(page, 'smallest');

  // A window too narrow for the editor beside it: the panel keeps its width and its fields.
  await page.setViewportSize({ width: 800, height: 700 });
  assert.equal(Math.round(await width()), 340);
  await agentPages(page, 'narrow-window');
  await page.click('[data-test=titlebar-agent]');
  await page.close();
});

test('a comparison in a window half a screen wide keeps its options on one line each and its bar at two rows', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 960, height: 700 });
  await page.goto(address);
  await windowRestored(page);
  // By the line's whole text: once the word marks come, the text sits in a span of its own, which
  // `:text-is` would take instead of the line.
  await page.locator('[data-test=text-compare]:visible .cm-line', { hasText: /^TWO$/ }).waitFor();
  await shoot(page, 'compare-half-width');
  // The comparison on screen: each load of the page given "--diff" opens one more.
  const measured = await page.$$eval('[data-test=text-compare]', (views) => {
    const view = views.find((v) => v.checkVisibility());
    const bar = view.querySelector('.cmp__bar').getBoundingClientRect();
    const options = [...view.querySelectorAll('.cmp__opt')].map((o) => o.getBoundingClientRect());
    const buttons = [...view.querySelectorAll('.cmp__btn')].map((b) => b.getBoundingClientRect().height);
    const sides = [...view.querySelectorAll('.cmp__side')].map((side) => {
      const gutters = side.querySelector('.cm-gutters')?.getBoundingClientRect().width ?? 0;
      return side.getBoundingClientRect().width - gutters;
    });
    return { bar: bar.height, options: options.map((o) => o.height), row: Math.max(...buttons), sides, editors: view.querySelector('.cmp__editors').getBoundingClientRect().height };
  });
  // Each option on one line: no taller than a button.
  for (const height of measured.options) assert.ok(height <= measured.row + 1, `an option wraps: ${JSON.stringify(measured)}`);
  assert.ok(measured.bar <= 2 * measured.row + 12, `the bar takes more than two rows: ${JSON.stringify(measured)}`);
  for (const text of measured.sides) assert.ok(text >= 200, `a side leaves ${text} px of text`);
  assert.deepEqual(await cutControls(page, '[data-test=text-compare]:visible .cmp__bar'), []);
  await page.close();
});

test('the browser-mode folder picker is drawn as the other dialogs are, whole in a small window', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  for (const [size, viewport] of [['default', { width: 1280, height: 800 }], ['small', { width: 480, height: 600 }]]) {
    await page.setViewportSize(viewport);
    await page.keyboard.press('Control+Shift+A');
    await page.keyboard.type('open folder');
    await page.waitForSelector('.palette .item.is-selected .item__label >> text=Open folder…');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-test=picker-list] .picker__entry');
    await shoot(page, `picker-${size}`);
    const looks = await page.$eval('[data-test=picker-choose]', (button) => {
      const style = getComputedStyle(button);
      const accent = getComputedStyle(document.documentElement).getPropertyValue('--ui-accent').trim();
      const probe = document.createElement('span');
      probe.style.color = accent;
      document.body.append(probe);
      const accentColour = getComputedStyle(probe).color;
      probe.remove();
      return { radius: style.borderRadius, background: style.backgroundColor, accentColour };
    });
    assert.equal(looks.radius, '6px');
    assert.equal(looks.background, looks.accentColour);
    assert.deepEqual(await cutControls(page, '.picker__box'), [], size);
    const box = await page.$eval('.picker__box', (b) => b.getBoundingClientRect().toJSON());
    assert.ok(box.left >= 0 && box.right <= viewport.width && box.top >= 0 && box.bottom <= viewport.height, JSON.stringify(box));
    await page.click('[data-test=picker-cancel]');
    await page.waitForSelector('.picker', { state: 'detached' });
  }
  await page.close();
});
