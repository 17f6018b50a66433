// @vitest-environment happy-dom
import { flushPromises } from '@vue/test-utils';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { MemoryTransport, Shell } from '../index';
import { eventually } from '../../testing';
import { baseName, joinPath, parentPath } from './paths';

// A small folder tree as tree_list lists it.
const tree: Record<string, { name: string; isDir: boolean }[]> = {
  '/home/u': [
    { name: 'docs', isDir: true },
    { name: 'a.txt', isDir: false },
    { name: 'b.txt', isDir: false },
    { name: 'site.uvo-code-project', isDir: false },
  ],
  '/home/u/docs': [{ name: 'c.md', isDir: false }],
  '/home': [{ name: 'u', isDir: true }],
  '/': [{ name: 'home', isDir: true }],
};

function browserShell(kind: 'browser' | 'desktop' = 'browser') {
  const transport = new MemoryTransport('main', kind);
  transport.on('plugin:path|resolve_directory', () => '/home/u');
  transport.on('tree_list', (call) => {
    const path = (call.body as { path: string }).path;
    if (!tree[path]) throw { rudi: 'io', message: 'not a folder', detail: 'not a folder' };
    return tree[path];
  });
  return { transport, shell: new Shell(transport) };
}

const $ = (sel: string) => document.querySelector(sel) as HTMLElement;
const entries = () => [...document.querySelectorAll('[data-test=picker-list] li')] as HTMLElement[];
const entry = (text: string) => entries().find((li) => li.textContent?.trim() === text)!;
async function settle() {
  for (let i = 0; i < 5; i++) await flushPromises();
}
// The picker module loads on first use; wait until it has listed its first folder.
async function opened() {
  await eventually(() => expect(entries().length).toBeGreaterThan(0));
  await settle();
}

// A folder picker whose home folder lookup waits for `release`, with `path` typed into its field.
async function typedWhileHomeIsLookedUp(path: string) {
  const transport = new MemoryTransport('main', 'browser');
  let release: () => void = () => {};
  const slow = new Promise<void>((resolve) => (release = resolve));
  transport.on('plugin:path|resolve_directory', async () => {
    await slow;
    return '/home/u';
  });
  transport.on('tree_list', (call) => tree[(call.body as { path: string }).path]);
  const shell = new Shell(transport);
  const answer = shell.openDialog({ multiple: false, directory: true, title: null });
  await eventually(() => expect(document.querySelector('[data-test=picker-path]')).not.toBeNull());
  const input = $('[data-test=picker-path]') as HTMLInputElement;
  input.value = path;
  input.dispatchEvent(new Event('input'));
  return { answer, input, release };
}

// The shell loads the picker on first use; compile it once up front.
beforeAll(() => import('./index'), 20_000);

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the in-page picker of browser mode', () => {
  it('opens a file from the home folder after browsing', async () => {
    const { shell, transport } = browserShell();
    const answer = shell.openDialog({ multiple: false, directory: false, title: 'Pick' });
    await opened();
    expect(entries().map((li) => li.textContent?.trim())).toEqual(['docs/', 'a.txt', 'b.txt', 'site.uvo-code-project']);
    entry('docs/').click();
    await settle();
    entry('c.md').click();
    await settle();
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home/u/docs/c.md');
    expect(transport.calls.find((c) => c.command === 'tree_list')?.body).toEqual({
      path: '/home/u',
      filters: { showHidden: false, folderExcludes: [], fileExcludes: [], useGitignore: false },
    });
    expect(document.querySelector('[data-test=picker-list]')).toBeNull();
  });

  it('shows the folder typed last even when the first listing answers after it', async () => {
    const transport = new MemoryTransport('main', 'browser');
    transport.on('plugin:path|resolve_directory', () => '/home/u');
    let release: () => void = () => {};
    const slow = new Promise<void>((resolve) => (release = resolve));
    transport.on('tree_list', async (call) => {
      const path = (call.body as { path: string }).path;
      if (path === '/home/u') await slow;
      return tree[path];
    });
    const shell = new Shell(transport);
    const answer = shell.openDialog({ multiple: false, directory: true, title: null });
    await eventually(() => expect(document.querySelector('[data-test=picker-path]')).not.toBeNull());
    const input = $('[data-test=picker-path]') as HTMLInputElement;
    input.value = '/home';
    input.dispatchEvent(new Event('input'));
    input.form!.requestSubmit();
    await eventually(() => expect(entries().map((li) => li.textContent?.trim())).toEqual(['u/']));
    release();
    await settle();
    expect(entries().map((li) => li.textContent?.trim())).toEqual(['u/']);
    expect(input.value).toBe('/home');
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home');
  });

  it('chooses the folder typed with Enter even when its listing has not answered yet', async () => {
    const transport = new MemoryTransport('main', 'browser');
    transport.on('plugin:path|resolve_directory', () => '/home/u');
    let release: () => void = () => {};
    const slow = new Promise<void>((resolve) => (release = resolve));
    transport.on('tree_list', async (call) => {
      const path = (call.body as { path: string }).path;
      if (path === '/home') await slow;
      return tree[path];
    });
    const shell = new Shell(transport);
    const answer = shell.openDialog({ multiple: false, directory: true, title: null });
    await opened();
    const input = $('[data-test=picker-path]') as HTMLInputElement;
    input.value = '/home';
    input.dispatchEvent(new Event('input'));
    input.form!.requestSubmit();
    $('[data-test=picker-choose]').click();
    await settle();
    release();
    expect(await answer).toBe('/home');
  });

  it('shows no folder and chooses none until the start folder is listed', async () => {
    const { answer, input, release } = await typedWhileHomeIsLookedUp('')
    expect(input.value).toBe('');
    expect(($('[data-test=picker-choose]') as HTMLButtonElement).disabled).toBe(true);
    release();
    await opened();
    expect(input.value).toBe('/home/u');
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home/u');
  });

  it('keeps the folder typed while the home folder was still being looked up', async () => {
    const { answer, input, release } = await typedWhileHomeIsLookedUp('/home')
    input.form!.requestSubmit();
    await eventually(() => expect(entries().map((li) => li.textContent?.trim())).toEqual(['u/']));
    release();
    await settle();
    expect(entries().map((li) => li.textContent?.trim())).toEqual(['u/']);
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home');
  });

  it('keeps a path typed before the start folder was listed, and Enter goes there', async () => {
    const { answer, input, release } = await typedWhileHomeIsLookedUp('/home')
    // The home folder answers and is listed before the user presses Enter.
    release();
    await opened();
    expect(input.value).toBe('/home');
    input.form!.requestSubmit();
    await eventually(() => expect(entries().map((li) => li.textContent?.trim())).toEqual(['u/']));
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home');
  });

  it('keeps a path typed while the start folder is listed, and Enter goes there', async () => {
    const transport = new MemoryTransport('main', 'browser');
    transport.on('plugin:path|resolve_directory', () => '/home/u');
    let release: () => void = () => {};
    const slow = new Promise<void>((resolve) => (release = resolve));
    transport.on('tree_list', async (call) => {
      const path = (call.body as { path: string }).path;
      if (path === '/home/u') await slow;
      return tree[path];
    });
    const shell = new Shell(transport);
    const answer = shell.openDialog({ multiple: false, directory: true, title: null });
    await eventually(() => expect(document.querySelector('[data-test=picker-path]')).not.toBeNull());
    const input = $('[data-test=picker-path]') as HTMLInputElement;
    input.focus();
    input.value = '/home';
    input.dispatchEvent(new Event('input'));
    release();
    await settle();
    expect(input.value).toBe('/home');
    // The listing's arrival leaves the focus where the user put it: Enter still reaches the field.
    expect(document.activeElement).toBe(input);
    input.form!.requestSubmit();
    await eventually(() => expect(entries().map((li) => li.textContent?.trim())).toEqual(['u/']));
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home');
  });

  it('chooses several files, a folder, a save path, or nothing', async () => {
    const { shell } = browserShell();
    const many = shell.openDialog({ multiple: true, directory: false, title: null });
    await opened();
    entry('a.txt').click();
    entry('b.txt').click();
    await settle();
    $('[data-test=picker-choose]').click();
    expect(await many).toEqual(['/home/u/a.txt', '/home/u/b.txt']);

    const folder = shell.openDialog({ multiple: false, directory: true, title: null });
    await opened();
    expect(entries().map((li) => li.textContent?.trim())).toEqual(['docs/']);
    $('[data-test=picker-choose]').click();
    expect(await folder).toBe('/home/u');

    const save = shell.saveDialog({ title: null, defaultPath: '/home/u/docs/new.md' });
    await opened();
    expect(($('[data-test=picker-name]') as HTMLInputElement).value).toBe('new.md');
    $('[data-test=picker-choose]').click();
    expect(await save).toBe('/home/u/docs/new.md');

    const cancelled = shell.openDialog({ multiple: false, directory: false, title: null });
    await opened();
    $('[data-test=picker-cancel]').click();
    expect(await cancelled).toBeNull();
  });

  it.each(['browser', 'desktop'] as const)('chooses a folder or a project file where a project is asked for (%s)', async (kind) => {
    const { shell } = browserShell(kind);
    const file = shell.openDialog({ multiple: false, directory: true, title: null, projects: true });
    await opened();
    expect(entries().map((li) => li.textContent?.trim())).toEqual(['docs/', 'site.uvo-code-project']);
    entry('site.uvo-code-project').click();
    await settle();
    $('[data-test=picker-choose]').click();
    expect(await file).toBe('/home/u/site.uvo-code-project');

    const folder = shell.openDialog({ multiple: false, directory: true, title: null, projects: true });
    await opened();
    entry('docs/').click();
    await settle();
    $('[data-test=picker-choose]').click();
    expect(await folder).toBe('/home/u/docs');
  });

  it('shows why a typed folder cannot be listed and stays where it was', async () => {
    const { shell } = browserShell();
    const answer = shell.openDialog({ multiple: false, directory: true, title: null });
    await opened();
    const input = $('[data-test=picker-path]') as HTMLInputElement;
    input.value = '/nowhere';
    input.dispatchEvent(new Event('input'));
    input.form!.dispatchEvent(new Event('submit'));
    await settle();
    expect($('[data-test=picker-problem]').textContent).toBe('not a folder');
    $('[data-test=picker-choose]').click();
    expect(await answer).toBe('/home/u');
  });

  it.each([
    ['/a/b', '/a', 'b'],
    ['/a/b/', '/a', 'b'],
    ['/a', '/', 'a'],
    ['/', '/', ''],
  ])('steps through %s', (path, parent, base) => {
    expect(parentPath(path)).toBe(parent);
    expect(baseName(path)).toBe(base);
  });

  it('joins under the root without a double slash', () => {
    expect(joinPath('/', 'x')).toBe('/x');
    expect(joinPath('/a', 'x')).toBe('/a/x');
  });
});
