// Settings sync between computers that share one cloud folder, through the sync dialog: the first
// chooses the folder and what to sync and creates a vault (the strength meter, the recovery key and
// its copy button), the second joins it with the password after the preview's counts, and a third,
// through the folder picker, with the recovery key; a
// setting, a shortcut and a batch changed on one arrive on another, whose open window puts them in
// force at once; the status view saves the groups and name, changes the password and removes a
// device under a new password, after which the others take the new key up; the status names what
// it could not read; settings also go by an export file. Each
// computer has its own home, back end, browser and credential store. The tests run in order, each
// going on from where the one before left the computers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { startSecretService } from './secret-service.mjs';
import { freshHome, removeHome, startBackend, launchBrowser, windowRestored, runAction, pickFolder } from './support.mjs';

const computers = [];
let shared;
let recoveryKey;

async function startComputer(tag, settings) {
  const home = freshHome(tag);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), settings);
  // The cloud program keeps ~/Dropbox in step between the two computers: here both are one folder.
  symlinkSync(shared, join(home, 'Dropbox'));
  const children = [];
  const secrets = await startSecretService(home, children);
  const { child, address } = await startBackend(home, [], secrets);
  children.push(child);
  const context = await launchBrowser(home);
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  const computer = { home, config, children, context, page };
  computers.push(computer);
  return computer;
}

// "Sync now" in the status view, until the back end has answered.
async function syncNow(page) {
  const answered = page.waitForResponse((r) => r.url().includes('/__ipc/sync_now'), { timeout: 60_000 });
  await page.click('[data-test=sync-now]');
  return (await answered).status();
}

const deviceRow = (page, name) => page.locator('[data-test=sync-devices] li', { hasText: name });

async function openDialog(page) {
  await runAction(page, 'sync between', 'Sync between devices…');
  await page.waitForSelector('[data-test=sync-dialog]');
}

before(async () => {
  shared = freshHome('sync-cloud');
});

after(async () => {
  for (const c of computers) {
    await c.context?.close();
    for (const child of c.children.reverse()) child.kill('SIGTERM');
    removeHome(c.home);
  }
  removeHome(shared);
});

test('a vault made on one computer, joined on another by password, carries a setting across', async () => {
  const a = await startComputer('sync-a', '{\n  // A\'s own\n  "tab_size": 3\n}\n');
  await openDialog(a.page);
  // Where: the found folder is a card of its own, and the dialog's first button has the focus.
  // The focus moves once the dialog has drawn: waited for, so a slow machine does not fail it.
  await a.page.waitForFunction(() => document.activeElement?.dataset.test === 'sync-close', null, { timeout: 60_000 });
  const card = a.page.locator('[data-test=sync-candidate-dropbox]');
  assert.match(await card.textContent(), /Found on this device/);
  await a.page.locator('[data-test=sync-candidate-other]', { hasText: 'Another folder…' }).waitFor();
  await a.page.getByText('On Linux, Google Drive and OneDrive have no official program').waitFor();
  assert.equal(await a.page.locator('[data-test=sync-where-note]').count(), 0);
  await card.click();

  // What: every group ticked to begin with; none ticked, and "Continue" is disabled.
  await a.page.getByText('2. What to sync?').waitFor();
  assert.match(await a.page.textContent('[data-test=sync-chosen-folder]'), /Dropbox$/);
  assert.equal(await a.page.locator('[data-test=sync-what-existing]').count(), 0);
  await a.page.getByText("The keys the servers use. On each device they stay in the Uvo Rudi folder; your ~/.ssh is never changed.").waitFor();
  for (const g of ['servers', 'keys', 'secrets', 'settings', 'themes', 'batches']) await a.page.click(`[data-test=sync-group-${g}]`);
  assert.equal(await a.page.isDisabled('[data-test=sync-what-next]'), true);
  for (const g of ['servers', 'keys', 'secrets', 'settings', 'themes', 'batches']) await a.page.click(`[data-test=sync-group-${g}]`);
  await a.page.fill('[data-test=sync-device-name]', 'Work');
  await a.page.click('[data-test=sync-what-next]');

  // Create: the meter follows the password as it is typed; the length rule stops a short one.
  await a.page.getByText('3. Create the sync password').waitFor();
  await a.page.waitForFunction(() => document.activeElement?.dataset.test === 'sync-password', null, { timeout: 60_000 });
  const strength = async () => [await a.page.getAttribute('[data-test=sync-strength]', 'data-score'), await a.page.textContent('[data-test=sync-strength-text]')];
  assert.deepEqual(await strength(), ['0', 'Password too short.']);
  await a.page.keyboard.type('short');
  assert.deepEqual(await strength(), ['0', 'Password too short.']);
  await a.page.fill('[data-test=sync-password2]', 'short');
  await a.page.click('[data-test=sync-create]');
  await a.page.getByText('The password needs at least 8 characters.').waitFor();
  await a.page.fill('[data-test=sync-password]', 'Correct-Horse-9');
  assert.deepEqual(await strength(), ['4', 'Strong password.']);
  // The bar is drawn: its fill has a colour and the width of the score's share.
  const fill = () => a.page.$eval('[data-test=sync-strength] > *', (el) => {
    const style = getComputedStyle(el);
    return [Math.round((el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width) * 100), style.backgroundColor !== 'rgba(0, 0, 0, 0)'];
  });
  assert.deepEqual(await fill(), [100, true]);
  await a.page.fill('[data-test=sync-password]', 'correct horse');
  assert.deepEqual(await strength(), ['2', 'Fair password.']);
  assert.deepEqual(await fill(), [50, true]);
  await a.page.fill('[data-test=sync-password2]', 'correct horse');
  await a.page.keyboard.press('Enter');

  // Recovery: the key once, a copy button, and "Done" only once it is said to be kept.
  const key = await a.page.locator('[data-test=sync-recovery-key]').textContent({ timeout: 60_000 });
  assert.match(key, /^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
  recoveryKey = key;
  await a.page.getByText('Keep the recovery key').waitFor();
  assert.equal(await a.page.isDisabled('[data-test=sync-recovery-done]'), true);
  await a.page.click('[data-test=sync-recovery-copy]');
  await a.page.waitForSelector('.toast >> text=Recovery key copied.');
  await a.page.click('[data-test=sync-kept]');
  await a.page.click('[data-test=sync-recovery-done]');
  await a.page.waitForSelector('[data-test=sync-state-ok]');

  const b = await startComputer('sync-b', '{\n  "tab_size": 8\n}\n');
  await openDialog(b.page);
  await b.page.locator('[data-test=sync-candidate-dropbox]', { hasText: 'Has a Uvo Rudi vault already' }).click();
  const created = new Date().toLocaleDateString('en');
  await b.page.getByText(`This folder has a vault already, created on Work on ${created}. This device will join it.`).waitFor();
  await b.page.fill('[data-test=sync-device-name]', 'Home');
  await b.page.click('[data-test=sync-what-next]');
  await b.page.getByText('3. Type the sync password').waitFor();
  await b.page.getByText('The same password created on Work.').waitFor();
  await b.page.fill('[data-test=sync-secret]', 'wrong password');
  await b.page.keyboard.press('Enter');
  await b.page.getByText('Wrong password or recovery key.').waitFor();
  await b.page.fill('[data-test=sync-secret]', 'correct horse');
  await b.page.keyboard.press('Enter');
  // The preview: each line a label and the counts, in group order, with the plural texts.
  const replaced = await b.page.locator('[data-test=sync-preview-replaced]').textContent({ timeout: 60_000 });
  assert.match(replaced.trim(), /^Becoming the same as the vault's: (1 setting|\d+ settings)\.$/);
  await b.page.getByText('What will happen').waitFor();
  await b.page.getByText('Nothing on this device is deleted: the two sides add up.').waitFor();
  await b.page.click('[data-test=sync-join]');
  await b.page.waitForSelector('[data-test=sync-state-ok]', { timeout: 60_000 });
  assert.match(readFileSync(join(b.config, 'settings.json'), 'utf8'), /"tab_size": 3/);
  assert.equal(await b.page.locator('[data-test=sync-devices] li').count(), 2);

  // A's Batches panel is open while B's changes arrive, and lists nothing yet.
  await a.page.keyboard.press('Escape');
  await a.page.waitForSelector('[data-test=sync-dialog]', { state: 'detached' });
  await a.page.click('.stripe__button[data-tool=batches]');
  await a.page.getByText('No batch saved yet.').waitFor();
  await openDialog(a.page);

  // A change on B reaches A, whose comment stays; B's shortcut and batch are in force on A's window at once.
  writeFileSync(join(b.config, 'settings.json'), '{\n  "tab_size": 5\n}\n');
  writeFileSync(join(b.config, 'keybindings.json'), '[\n  { "keys": "ctrl+alt+j", "command": "app.sync" }\n]\n');
  const scripts = join(b.home, 'data', 'com.quenlow.uvorudi', 'Batches', 'scripts');
  mkdirSync(scripts, { recursive: true });
  writeFileSync(join(scripts, 'deploy.sh'), '# nome: Deploy from B\n\necho deployed\n');
  for (const c of [b, a]) assert.equal(await syncNow(c.page), 200);
  const arrived = readFileSync(join(a.config, 'settings.json'), 'utf8');
  assert.equal(arrived, '{\n  // A\'s own\n  "tab_size": 5\n}\n');

  // Escape closes the dialog although the button that had the focus was disabled while it ran.
  await a.page.keyboard.press('Escape');
  await a.page.waitForSelector('[data-test=sync-dialog]', { state: 'detached' });
  await a.page.locator('[data-test=batches-script]', { hasText: 'Deploy from B' }).waitFor();
  await a.page.keyboard.press('Control+Alt+J');
  await a.page.waitForSelector('[data-test=sync-dialog] [data-test=sync-state-ok]');
});

test('the status view lists the devices with their system, version and age, and saves the groups and the name', async () => {
  const [a, b] = computers;
  const work = deviceRow(b.page, 'Work');
  assert.match(await work.locator('[data-test=sync-device-line]').textContent(), /^Linux · Uvo Rudi \S+ · (just now|\d+ minutes? ago)$/);
  assert.equal(await work.locator('[data-test=sync-remove]').count(), 1);
  const home = deviceRow(b.page, 'Home');
  assert.match(await home.textContent(), /Home \(this one\)/);
  assert.equal(await home.locator('[data-test=sync-remove]').count(), 0);

  // "Save the choice" shows only while the choice differs from what is in force.
  assert.equal(await b.page.locator('[data-test=sync-save-choice]').count(), 0);
  await b.page.click('[data-test=sync-edit-group-themes]');
  await b.page.waitForSelector('[data-test=sync-save-choice]');
  await b.page.click('[data-test=sync-edit-group-themes]');
  await b.page.waitForSelector('[data-test=sync-save-choice]', { state: 'detached' });
  await b.page.click('[data-test=sync-edit-group-themes]');
  await b.page.fill('[data-test=sync-edit-name]', '  Home laptop ');
  await b.page.click('[data-test=sync-save-choice]');
  await b.page.waitForSelector('.toast >> text=Choice saved.', { timeout: 60_000 });
  await b.page.waitForSelector('[data-test=sync-save-choice]', { state: 'detached' });
  const config = JSON.parse(readFileSync(join(b.config, 'sync.json'), 'utf8'));
  assert.deepEqual(config.groups, ['servers', 'keys', 'secrets', 'settings', 'batches']);
  assert.equal(config.deviceName, 'Home laptop');

  assert.equal(await syncNow(a.page), 200);
  await deviceRow(a.page, 'Home laptop').waitFor();
});

test('a third computer joins by the recovery key, and a password change keeps every computer syncing', async () => {
  const [a] = computers;
  const c = await startComputer('sync-c', '{\n}\n');
  await openDialog(c.page);
  await c.page.click('[data-test=sync-candidate-other]');
  await pickFolder(c.page, join(c.home, 'Dropbox'), 'Uvo Rudi Sync');
  assert.equal(await c.page.textContent('[data-test=sync-chosen-folder]'), join(c.home, 'Dropbox'));
  await c.page.fill('[data-test=sync-device-name]', 'Spare');
  await c.page.click('[data-test=sync-what-next]');
  await c.page.click('[data-test=sync-use-recovery]');
  await c.page.fill('[data-test=sync-secret]', recoveryKey.toLowerCase().replaceAll('-', ''));
  await c.page.keyboard.press('Enter');
  await c.page.waitForSelector('[data-test=sync-join]', { timeout: 60_000 });
  // One setting and one batch come, in group order, with the singular texts.
  assert.equal((await c.page.textContent('[data-test=sync-preview-incoming]')).trim(), 'Coming to this device: 1 setting, 1 batch.');
  await c.page.click('[data-test=sync-join]');
  await c.page.waitForSelector('[data-test=sync-state-ok]', { timeout: 60_000 });

  await a.page.click('[data-test=sync-password-open]');
  await a.page.fill('[data-test=sync-current-password]', 'correct horse');
  await a.page.fill('[data-test=sync-new-password]', 'short');
  await a.page.fill('[data-test=sync-new-password2]', 'short');
  await a.page.keyboard.press('Enter');
  await a.page.getByText('The password needs at least 8 characters.').waitFor();
  await a.page.fill('[data-test=sync-new-password]', 'battery staple');
  await a.page.fill('[data-test=sync-new-password2]', 'battery staple');
  await a.page.keyboard.press('Enter');
  await a.page.waitForSelector('.toast >> text=Sync password changed.', { timeout: 60_000 });
  await a.page.waitForSelector('[data-test=sync-state-ok]');

  // The key stayed: C goes on without being asked for anything.
  assert.equal(await syncNow(c.page), 200);
  await c.page.waitForSelector('[data-test=sync-state-ok]');
});

test('removing a device gives the vault a new key: the others show as needing the password, turn locked, and go on once it is typed', async () => {
  const [a, , c] = computers;
  assert.equal(await syncNow(a.page), 200);
  await deviceRow(a.page, 'Spare').waitFor();
  await deviceRow(a.page, 'Home laptop').locator('[data-test=sync-remove]').click();
  await a.page.getByText('Remove Home laptop').waitFor();
  // The removed device knows the password: the step asks for a new one, and says why.
  await a.page.getByText('The removed device may know the current password and could open the new key with it').waitFor();
  await a.page.fill('[data-test=sync-remove-password]', 'battery staple');
  await a.page.fill('[data-test=sync-remove-new-password]', 'battery staple');
  await a.page.fill('[data-test=sync-remove-new-password2]', 'battery staple');
  await a.page.keyboard.press('Enter');
  await a.page.getByText('Choose a new password: the removed device may know the current one.').waitFor();
  await a.page.fill('[data-test=sync-remove-password]', 'correct horse');
  await a.page.fill('[data-test=sync-remove-new-password]', 'after the removal');
  await a.page.fill('[data-test=sync-remove-new-password2]', 'after the removal');
  await a.page.keyboard.press('Enter');
  await a.page.getByText('Wrong password or recovery key.').waitFor({ timeout: 60_000 });
  await a.page.fill('[data-test=sync-remove-password]', 'battery staple');
  await a.page.click('[data-test=sync-remove-go]');
  const key = await a.page.locator('[data-test=sync-recovery-key]').textContent({ timeout: 60_000 });
  assert.match(key, /^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
  assert.notEqual(key, recoveryKey);
  assert.equal(await a.page.isDisabled('[data-test=sync-recovery-done]'), true);
  await a.page.click('[data-test=sync-kept]');
  await a.page.click('[data-test=sync-recovery-done]');
  await a.page.waitForSelector('[data-test=sync-state-ok]');
  await deviceRow(a.page, 'Home laptop').waitFor({ state: 'detached' });
  assert.match(await deviceRow(a.page, 'Spare').locator('[data-test=sync-device-line]').textContent(), /^Linux · Uvo Rudi \S+ · .+ · needs the password again$/);

  // C's next cycle finds the key changed (its background cycle may get there first, and then the
  // button is disabled already); the status bar says so and opens the dialog.
  await c.page.click('[data-test=sync-now]', { force: true });
  await c.page.waitForSelector('[data-test=sync-state-locked]', { timeout: 60_000 });
  await c.page.getByText('The vault key changed on another device. Type the sync password once to go on.').waitFor();
  assert.equal(await c.page.isDisabled('[data-test=sync-now]'), true);
  await c.page.keyboard.press('Escape');
  await c.page.waitForSelector('[data-test=sync-dialog]', { state: 'detached' });
  const item = c.page.locator('[data-test=sync-status-item]');
  assert.equal(await item.getAttribute('title'), 'Sync needs the password. Click to type it.');
  assert.match(await item.getAttribute('class'), /status__item--warn/);
  await item.click();
  // The password the removed device knew opens nothing now.
  await c.page.fill('[data-test=sync-reenter-secret]', 'battery staple');
  await c.page.keyboard.press('Enter');
  await c.page.getByText('Wrong password or recovery key.').waitFor({ timeout: 60_000 });
  await c.page.fill('[data-test=sync-reenter-secret]', 'after the removal');
  await c.page.click('[data-test=sync-reenter]');
  await c.page.waitForSelector('[data-test=sync-state-ok]', { timeout: 60_000 });
  assert.equal(await item.getAttribute('title'), 'Synced just now. Click to see the devices.');
  assert.doesNotMatch(await item.getAttribute('class'), /status__item--warn/);

  assert.equal(await syncNow(a.page), 200);
  await a.page.waitForFunction(() => !document.querySelector('[data-test=sync-devices]').textContent.includes('needs the password'));
});

test('the status says what could not be read: another device\'s damaged file by its name, a damaged vault header at "Sync now"', async () => {
  const [a, , c] = computers;
  // C is switched off (its window first), so that nothing rewrites its file while A reads it.
  await c.context.close();
  c.context = null;
  const cBackend = c.children[c.children.length - 1];
  await new Promise((resolve) => {
    cBackend.once('exit', resolve);
    cBackend.kill('SIGTERM');
  });
  const devices = join(shared, 'Uvo Rudi Sync', 'devices');
  const cFile = readdirSync(devices)
    .map((name) => join(devices, name))
    .find((path) => JSON.parse(readFileSync(path, 'utf8')).device?.name === 'Spare');
  const good = readFileSync(cFile, 'utf8');
  const doc = JSON.parse(good);
  const middle = doc.data.length >> 1;
  doc.data = doc.data.slice(0, middle) + (doc.data[middle] === 'A' ? 'B' : 'A') + doc.data.slice(middle + 1);
  writeFileSync(cFile, JSON.stringify(doc));
  assert.equal(await syncNow(a.page), 200);
  const line = a.page.locator('[data-test=sync-state-text]');
  await a.page.waitForFunction(() => /Spare/.test(document.querySelector('[data-test=sync-state-text]')?.textContent ?? ''));
  assert.match(await line.textContent(), /^Synced just now, but: the records of “Spare” could not be read/);
  assert.equal(readFileSync(cFile, 'utf8'), JSON.stringify(doc), 'the damaged file was left as it is');
  writeFileSync(cFile, good);

  const header = join(shared, 'Uvo Rudi Sync', 'vault.json');
  const vault = readFileSync(header, 'utf8');
  writeFileSync(header, vault.slice(0, vault.length >> 1));
  await syncNow(a.page);
  await a.page.waitForSelector('[data-test=sync-state-error]');
  assert.match(await line.textContent(), /^The last sync did not finish: /);
  writeFileSync(header, vault);
  assert.equal(await syncNow(a.page), 200);
  await a.page.waitForSelector('[data-test=sync-state-ok]');
  assert.equal((await line.textContent()).trim(), 'Synced just now.');
});

test('settings go by file: exported on one computer, imported on one that stopped syncing', async () => {
  const [a, b] = computers;
  const usb = join(shared, '..', 'sync-usb');
  mkdirSync(usb, { recursive: true });
  writeFileSync(join(usb, 'notes.txt'), 'the stick\n');
  // A deletes the batch that came from B, which B (out of the vault by now) still has: the file
  // carries the deletion, and B's preview says so.
  const batchOf = (c) => join(c.home, 'data', 'com.quenlow.uvorudi', 'Batches', 'scripts', 'deploy.sh');
  assert.equal(existsSync(batchOf(b)), true);
  rmSync(batchOf(a));
  await a.page.click('[data-test=sync-export-open]');
  await a.page.fill('[data-test=sync-export-password]', 'file password');
  await a.page.fill('[data-test=sync-export-password2]', 'file pass');
  await a.page.keyboard.press('Enter');
  await a.page.getByText('The two passwords are not the same.').waitFor();
  await a.page.fill('[data-test=sync-export-password2]', 'file password');
  await a.page.click('[data-test=sync-export-go]');
  await a.page.waitForSelector('[data-test=picker-name]');
  assert.equal(await a.page.inputValue('[data-test=picker-name]'), 'uvo-code-sync.ucsync');
  await pickFolder(a.page, usb, 'notes.txt');
  await a.page.waitForSelector('.toast >> text=File exported.', { timeout: 60_000 });
  await a.page.waitForSelector('[data-test=sync-state-ok]');
  const exported = JSON.parse(readFileSync(join(usb, 'uvo-code-sync.ucsync'), 'utf8'));
  assert.deepEqual(Object.keys(exported), ['uvo_rudi_sync', 'header', 'device']);

  // B (taken out of the vault) stops syncing: the dialog closes and the status bar item goes.
  if (!(await b.page.locator('[data-test=sync-dialog]').count())) await openDialog(b.page);
  await b.page.click('[data-test=sync-stop]');
  await b.page.waitForSelector('[data-test=sync-dialog]', { state: 'detached' });
  await b.page.waitForSelector('.toast >> text=Sync stopped on this device. What already came stays here.');
  await b.page.waitForSelector('[data-test=sync-status-item]', { state: 'detached' });

  writeFileSync(join(b.config, 'settings.json'), '{\n  "tab_size": 9\n}\n');
  await openDialog(b.page);
  await b.page.click('[data-test=sync-import-open]');
  assert.equal(await b.page.isDisabled('[data-test=sync-import-next]'), true);
  await b.page.click('[data-test=sync-import-pick]');
  await b.page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await b.page.fill('[data-test=picker-path]', usb);
  await b.page.press('[data-test=picker-path]', 'Enter');
  await b.page.click('[data-test=picker-list] >> text=uvo-code-sync.ucsync');
  await b.page.click('[data-test=picker-choose]');
  await b.page.locator('[data-test=sync-import-path]', { hasText: 'uvo-code-sync.ucsync' }).waitFor();
  // A copy whose sealed data is damaged: the password is right, so the file is said to be damaged.
  const exportedText = readFileSync(join(usb, 'uvo-code-sync.ucsync'), 'utf8');
  const broken = JSON.parse(exportedText);
  const cut = broken.device.data.length >> 1;
  broken.device.data = broken.device.data.slice(0, cut) + (broken.device.data[cut] === 'A' ? 'B' : 'A') + broken.device.data.slice(cut + 1);
  writeFileSync(join(usb, 'uvo-code-sync.ucsync'), JSON.stringify(broken));
  await b.page.fill('[data-test=sync-import-password]', 'file password');
  await b.page.keyboard.press('Enter');
  await b.page.getByText('The sync file is damaged (the sealed records do not open).').waitFor({ timeout: 60_000 });
  writeFileSync(join(usb, 'uvo-code-sync.ucsync'), exportedText);
  await b.page.fill('[data-test=sync-import-password]', 'wrong password');
  await b.page.keyboard.press('Enter');
  await b.page.getByText('Wrong password or recovery key.').waitFor({ timeout: 60_000 });
  await b.page.fill('[data-test=sync-import-password]', 'file password');
  await b.page.keyboard.press('Enter');
  await b.page.waitForSelector('[data-test=sync-preview-replaced]', { timeout: 60_000 });
  assert.equal((await b.page.textContent('[data-test=sync-preview-deleted]')).trim(), 'Deleted on this device, as another device deleted them: 1 batch.');
  assert.equal(await b.page.getByText('Nothing on this device is deleted').count(), 0);
  // B's settings file is damaged meanwhile: the import says so, writes the rest and keeps the file.
  const damaged = '{\n  "tab_size": 9,\n';
  writeFileSync(join(b.config, 'settings.json'), damaged);
  await b.page.click('[data-test=sync-import-go]');
  const problem = b.page.locator('[data-test=sync-problem]');
  await problem.waitFor({ timeout: 60_000 });
  assert.equal((await problem.textContent()).trim(),
    'Disk error: the settings were not written: \u201csettings.json\u201d is damaged (it holds no JSON object); it was left as it is');
  assert.equal(await b.page.locator('.toast', { hasText: 'File imported.' }).count(), 0);
  assert.equal(readFileSync(join(b.config, 'settings.json'), 'utf8'), damaged);
  assert.equal(existsSync(batchOf(b)), false);
  // Mended, the file is opened again and imported.
  writeFileSync(join(b.config, 'settings.json'), '{\n  "tab_size": 9\n}\n');
  await b.page.locator('[data-test=sync-import-path]', { hasText: 'uvo-code-sync.ucsync' }).waitFor();
  await b.page.fill('[data-test=sync-import-password]', 'file password');
  await b.page.keyboard.press('Enter');
  await b.page.waitForSelector('[data-test=sync-preview-replaced]', { timeout: 60_000 });
  await b.page.click('[data-test=sync-import-go]');
  await b.page.waitForSelector('.toast >> text=File imported.', { timeout: 60_000 });
  await b.page.waitForSelector('[data-test=sync-candidate-dropbox]');
  assert.equal(readFileSync(join(b.config, 'settings.json'), 'utf8'), '{\n  "tab_size": 5\n}\n');
});

test('an import on a computer that syncs says which group a damaged local file held back, and imports once it is mended', async () => {
  const [a, b] = computers;
  const usb = join(shared, '..', 'sync-usb');
  // B, no longer syncing, exports a tab size of its own.
  writeFileSync(join(b.config, 'settings.json'), '{\n  "tab_size": 8\n}\n');
  await b.page.click('[data-test=sync-export-open]');
  await b.page.fill('[data-test=sync-export-password]', 'file password');
  await b.page.fill('[data-test=sync-export-password2]', 'file password');
  await b.page.click('[data-test=sync-export-go]');
  await b.page.waitForSelector('[data-test=picker-name]');
  await b.page.fill('[data-test=picker-name]', 'from-b.ucsync');
  await pickFolder(b.page, usb, 'notes.txt');
  await b.page.waitForSelector('.toast >> text=File exported.');

  // A, which syncs, imports it with its own settings file damaged: the import goes through a sync
  // cycle, and its answer still names the group and the file, not "File imported.".
  const kept = readFileSync(join(a.config, 'settings.json'), 'utf8');
  const damaged = '{\n  "tab_size": 3,\n';
  writeFileSync(join(a.config, 'settings.json'), damaged);
  const importOnA = async () => {
    await a.page.fill('[data-test=sync-import-password]', 'file password');
    await a.page.keyboard.press('Enter');
    await a.page.waitForSelector('[data-test=sync-import-go]');
    await a.page.click('[data-test=sync-import-go]');
  };
  await a.page.click('[data-test=sync-import-open]');
  await a.page.click('[data-test=sync-import-pick]');
  await a.page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await a.page.fill('[data-test=picker-path]', usb);
  await a.page.press('[data-test=picker-path]', 'Enter');
  await a.page.click('[data-test=picker-list] >> text=from-b.ucsync');
  await a.page.click('[data-test=picker-choose]');
  await a.page.locator('[data-test=sync-import-path]', { hasText: 'from-b.ucsync' }).waitFor();
  await importOnA();
  const problem = a.page.locator('[data-test=sync-problem]');
  await problem.waitFor();
  assert.equal((await problem.textContent()).trim(),
    'Disk error: the settings were not written: \u201csettings.json\u201d is damaged (it holds no JSON object); it was left as it is');
  assert.equal(await a.page.locator('.toast', { hasText: 'File imported.' }).count(), 0);
  assert.equal(readFileSync(join(a.config, 'settings.json'), 'utf8'), damaged);

  // Mended, the file is opened again and its tab size arrives.
  writeFileSync(join(a.config, 'settings.json'), kept);
  await a.page.locator('[data-test=sync-import-path]', { hasText: 'from-b.ucsync' }).waitFor();
  await importOnA();
  await a.page.waitForSelector('.toast >> text=File imported.');
  assert.equal(readFileSync(join(a.config, 'settings.json'), 'utf8'), kept.replace(/"tab_size": \d+/, '"tab_size": 8'));
});

test('the "Open sync…" button of the settings dialog opens the sync dialog in its place', async () => {
  const [, b] = computers;
  await b.page.keyboard.press('Escape');
  await b.page.waitForSelector('[data-test=sync-dialog]', { state: 'detached' });
  await b.page.keyboard.press('Control+Alt+S');
  await b.page.click('.sections__item >> text=Sync');
  await b.page.getByText('The same servers, keys, passwords, settings, shortcuts, themes and batches on all your devices').waitFor();
  await b.page.click('[data-test=settings-open-sync]');
  await b.page.waitForSelector('[data-test=sync-dialog] [data-test=sync-candidate-dropbox]');
  assert.equal(await b.page.locator('.settings').count(), 0);
  await b.page.waitForFunction(() => document.activeElement?.dataset.test === 'sync-close');
  await b.page.keyboard.press('Escape');
  await b.page.waitForSelector('[data-test=sync-dialog]', { state: 'detached' });
});
