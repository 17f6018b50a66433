import { beforeEach, describe, expect, it, vi } from 'vitest'

import { MemoryTransport } from '../../shell/memory'

// The page as it runs inside the desktop shell, in a window whose label each test chooses.
const current = vi.hoisted(() => ({ transport: null as unknown as MemoryTransport }))
vi.mock('../../shell', async (original) => {
  const real = await original<typeof import('../../shell')>()
  return { ...real, shell: () => new real.Shell(current.transport) }
})

async function inWindow(label: string, windows: string[], list: unknown[]) {
  vi.resetModules()
  const transport = new MemoryTransport(label, 'desktop')
  current.transport = transport
  const written: unknown[][] = []
  transport
    .on('plugin:window|get_all_windows', () => windows)
    .on('windows_read', () => list)
    .on('windows_write', ({ body }) => (written.push((body as { list: unknown[] }).list), null))
    .on('window_open', ({ body }) => {
      if ((body as { key: string }).key === 'broken') throw { rudi: 'window', message: 'no' }
      return null
    })
  const windows_ = await import('./windows')
  return { transport, written, windows: windows_ }
}

const opened = (transport: MemoryTransport) =>
  transport.calls.filter((c) => c.command === 'window_open').map((c) => c.body)

describe('the window list', { timeout: 120_000 }, () => {
  beforeEach(() => vi.resetModules())

  it('reopens every listed window from the main window, whatever one of them does', async () => {
    const list = [{ key: 'p-1', title: 'Alpha' }, { title: 'no key' }, 3, null, { key: 'broken', title: 'B' }, { key: 'n-2' }]
    const main = await inWindow('main', ['main'], list)
    await main.windows.reopenWindows()
    expect(opened(main.transport)).toEqual([
      { key: 'p-1', title: 'Alpha — Uvo Rudi' },
      { key: 'broken', title: 'B — Uvo Rudi' },
      { key: 'n-2', title: 'Uvo Rudi' },
    ])
    // A secondary window never reopens the others.
    const other = await inWindow('w-p-1', ['main', 'w-p-1'], list)
    await other.windows.reopenWindows()
    expect(opened(other.transport)).toEqual([])
  })

  it.each([
    { label: 'w-p-1', windows: ['main', 'w-p-1'], stays: true, written: [[{ key: 'n-2', project: '' }]] },
    { label: 'w-p-1', windows: ['w-p-1'], stays: false, written: [] },
    { label: 'main', windows: ['main', 'w-p-1'], stays: true, written: [] },
  ])('$label leaving with windows $windows', async ({ label, windows, stays, written }) => {
    const list = [{ key: 'p-1', project: '/x' }, { key: 'n-2', project: '' }]
    const page = await inWindow(label, windows, list)
    expect(await page.windows.leaveWindowList()).toBe(stays)
    expect(page.written).toEqual(written)
  })

  it("finds a secondary window's project in the list", async () => {
    const list = [{ key: 'p-1', project: '/work/one' }, { key: 'n-2', project: '' }]
    expect(await (await inWindow('w-p-1', [], list)).windows.windowProject()).toBe('/work/one')
    expect(await (await inWindow('w-n-2', [], list)).windows.windowProject()).toBeNull()
    expect(await (await inWindow('main', [], list)).windows.windowProject()).toBeNull()
  })
})

describe('closing to the tray', { timeout: 120_000 }, () => {
  beforeEach(() => vi.resetModules())

  it.each([
    { name: 'the setting on, no other window', close: true, visible: {}, icon: true, hides: true },
    { name: 'the setting off', close: false, visible: {}, icon: true, hides: false },
    { name: 'another window on the screen', close: true, visible: { 'w-p-1': true }, icon: true, hides: false },
    { name: 'another window hidden or unreadable', close: true, visible: { 'w-p-1': false, 'w-n-2': 'fails' }, icon: true, hides: true },
    { name: 'no tray icon to come back from', close: true, visible: {}, icon: false, hides: false },
  ])('$name', async ({ close, visible, icon, hides }) => {
    const labels = ['main', ...Object.keys(visible)]
    const page = await inWindow('main', labels, [])
    const asked: string[] = []
    page.transport
      .on('plugin:window|is_visible', ({ body }) => {
        const label = (body as { label: string }).label
        asked.push(label)
        const v = (visible as Record<string, unknown>)[label]
        if (v === 'fails') throw new Error('gone')
        return v
      })
      .on('tray_hide', () => icon)
    const { settings } = await import('../../settings')
    settings.tray_close = close
    expect(await page.windows.hideToTray()).toBe(hides)
    expect(asked).not.toContain('main')
    // Once the user asked to exit, the window never goes to the tray.
    await page.windows.exitApp()
    expect(await page.windows.hideToTray()).toBe(false)
  })
})

describe('window keys', () => {
  it('names a project by the hash of its exact path, an empty window by the time', async () => {
    const { projectWindowKey, emptyWindowKey } = await import('./ids')
    // FNV-1a of "A" is 0xc40bf6cc, of "a" 0xe40c292c: case is part of the path.
    expect(projectWindowKey('A')).toBe('p-c40bf6cc')
    expect(projectWindowKey('a')).toBe('p-e40c292c')
    expect(projectWindowKey('/Work/Site')).not.toBe(projectWindowKey('/work/site'))
    expect(emptyWindowKey(36 ** 3)).toBe('n-1000')
  })
})
