// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCloser, type CloseDeps } from './close'
import { mergeArgs, OpenArgsQueue, emptyArgs, type OpenDeps } from './openArgs'
import { applyAppearance, appearanceProperties, diffColors, quotedFont } from './appearance'
import { zoomArea } from '../commands/zoom'
import { settingsStore } from '../settings'
import { currentTheme } from '../themes'
import { keyOfLabel } from './window'
import type { OpenArgs } from './startup'

const item = (path: string, isDir = false) => ({ path, isDir, line: null, col: null })
const args = (over: Partial<OpenArgs>): OpenArgs => ({ ...emptyArgs(), ...over })

function openDeps(over: Partial<OpenDeps> = {}) {
  const open = new Set<string>()
  const calls: string[] = []
  let next = 0
  const deps: OpenDeps = {
    openFolder: vi.fn(async (path) => void calls.push(`folder ${path}`)),
    openFile: vi.fn(async (path, options) => {
      calls.push(`file ${path}${options.search ? ` search=${options.search}` : ''}${options.bench ? ' bench' : ''}`)
      if (path.includes('missing')) return null
      const id = `t${++next}`
      open.add(id)
      return { id }
    }),
    tabExists: (id) => open.has(id),
    waitDone: vi.fn(async (token) => void calls.push(`done ${token}`)),
    compareFiles: vi.fn(async (a, b) => void calls.push(`compare ${a} ${b}`)),
    compareFolders: vi.fn(async (a, b) => void calls.push(`compare folders ${a} ${b}`)),
    mixedDiff: vi.fn(() => void calls.push('mixed')),
    ...over,
  }
  return { deps, open, calls }
}

describe('window key', () => {
  it.each([
    ['main', 'main'],
    ['w-abc', 'abc'],
    ['w-', 'main'],
    ['other', 'main'],
    [null, 'main'],
  ])('%s is the window %s', (label, key) => {
    expect(keyOfLabel(label)).toBe(key)
  })
})

describe('start-up arguments', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('merges records of a burst into one, in arrival order, keeping the first search', async () => {
    const { deps, calls } = openDeps()
    const queue = new OpenArgsQueue(deps)
    queue.receive(args({ items: [item('/a')], search: 'one' }))
    await vi.advanceTimersByTimeAsync(100)
    queue.receive(args({ items: [item('/b'), item('/p', true)], search: 'two' }))
    await vi.advanceTimersByTimeAsync(149)
    expect(calls).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toEqual(['file /a search=one', 'file /b', 'folder /p'])
    expect(mergeArgs(args({ benchScroll: true }), args({})).benchScroll).toBe(true)
  })

  it('opens a diff at once: two files or two folders compare, a file and a folder do not', async () => {
    const cases: [OpenArgs['items'], string[]][] = [
      [[item('/a'), item('/b')], ['compare /a /b']],
      [[item('/a', true), item('/b', true)], ['compare folders /a /b']],
      [[item('/a'), item('/b', true)], ['mixed']],
    ]
    for (const [items, expected] of cases) {
      const { deps, calls } = openDeps()
      await new OpenArgsQueue(deps).receive(args({ items, diff: true }))
      expect(calls).toEqual(expected)
    }
  })

  it('releases a wait token at once when nothing opened, else once all its tabs closed', async () => {
    const { deps, calls, open } = openDeps()
    const queue = new OpenArgsQueue(deps)
    await queue.receive(args({ items: [item('/missing')], waitToken: 'w1' }))
    expect(calls).toContain('done w1')
    await queue.receive(args({ items: [item('/a'), item('/b')], waitToken: 'w2', benchScroll: true }))
    expect(calls).toContain('file /a bench')
    open.delete('t1')
    await vi.advanceTimersByTimeAsync(500)
    expect(calls).not.toContain('done w2')
    open.delete('t2')
    await vi.advanceTimersByTimeAsync(500)
    expect(calls).toContain('done w2')
    await queue.receive(args({ items: [item('/c')], waitToken: 'w3' }))
    await queue.releaseAll()
    expect(calls).toContain('done w3')
    queue.stop()
  })
})

describe('closing a window', () => {
  function closeDeps(over: Partial<CloseDeps> = {}) {
    const steps: string[] = []
    const step = (name: string, value: unknown = undefined) => async () => {
      steps.push(name)
      return value
    }
    const deps: CloseDeps = {
      prepare: step('prepare', true) as () => Promise<boolean>,
      leaveWindowList: step('leave', false) as () => Promise<boolean>,
      saveSession: step('session', true),
      saveWindowState: step('state') as () => Promise<void>,
      flushZoom: step('zoom') as () => Promise<void>,
      releaseWaitTokens: step('tokens') as () => Promise<void>,
      stopLanguageServers: step('servers') as () => Promise<void>,
      installUpdateOnClose: step('update') as () => Promise<void>,
      destroy: step('destroy') as () => Promise<void>,
      ...over,
    }
    return { deps, steps }
  }

  it('saves, leaves and releases in order, then destroys the window', async () => {
    const { deps, steps } = closeDeps()
    expect(await createCloser(deps).closeWindow()).toBe(true)
    expect(steps).toEqual(['prepare', 'leave', 'session', 'state', 'zoom', 'tokens', 'servers', 'update', 'destroy'])
  })

  it('keeps the window, and the window list, when the unsaved work is not settled', async () => {
    const { deps, steps } = closeDeps({ prepare: async () => false })
    const closer = createCloser(deps)
    expect(await closer.closeWindow()).toBe(false)
    expect(steps).toEqual([])
    expect(closer.closing).toBe(false)
  })

  it('waits for language servers at most 1.5 s, and leaves the update to the last window', async () => {
    vi.useFakeTimers()
    const { deps, steps } = closeDeps({ leaveWindowList: async () => true, stopLanguageServers: () => new Promise(() => {}) })
    const closing = createCloser(deps).closeWindow()
    await vi.advanceTimersByTimeAsync(1500)
    expect(await closing).toBe(true)
    expect(steps).not.toContain('update')
    vi.useRealTimers()
  })

  it('runs one close at a time', async () => {
    let release!: (v: boolean) => void
    const { deps } = closeDeps({ prepare: () => new Promise<boolean>((resolve) => (release = resolve)) })
    const closer = createCloser(deps)
    const first = closer.closeWindow()
    expect(await closer.closeWindow()).toBe(false)
    release(true)
    expect(await first).toBe(true)
  })
})

describe('appearance', () => {
  it('derives the size properties, with icon sizes following the fonts when unset', () => {
    const props = appearanceProperties({ tab_font_size: 13, tab_icon_size: 0, tree_font_size: 13, font_face: "Fira 'Code" })
    expect(props['--tab-icon-size']).toBe('19px')
    expect(props['--tab-height']).toBe('38px')
    expect(props['--tree-icon-size']).toBe('18px')
    expect(props['--font-code']).toBe("'Fira \\'Code', 'JetBrains Mono', Consolas, Menlo, 'DejaVu Sans Mono', monospace")
    expect(appearanceProperties({ tab_font_size: 20 })['--tab-height']).toBe('52px')
    expect(quotedFont('a\\b')).toBe("'a\\\\b'")
  })

  it('keeps the diff colours to the three schemes', () => {
    expect(['git', 'submerge', 'nope', 3].map((value) => diffColors({ compare_colors: value }))).toEqual(['git', 'submerge', 'sbs', 'sbs'])
  })
})

// What the window shows is what is in force: the stored settings with a zoom or the dialog's
// preview over them, before anything reaches settings.json.
describe('applying the appearance', () => {
  const root = () => document.documentElement.style
  afterEach(() => {
    settingsStore.previewSettings({})
    applyAppearance()
  })

  it.each([
    ['the settings dialog preview', () => settingsStore.previewSettings({ theme: 'Uvo Papel', tab_font_size: 16 })],
    ['a zoom step and a theme chosen from the menu', () => {
      settingsStore.settings.theme = 'Uvo Papel'
      zoomArea('tab', 1)
      zoomArea('tab', 1)
      zoomArea('tab', 1)
    }],
  ])('%s shows at once', (_name, change) => {
    applyAppearance()
    expect(root().getPropertyValue('--tab-font-size')).toBe('13px')
    change()
    applyAppearance()
    expect(currentTheme.value.name).toBe('Uvo Papel')
    expect(root().getPropertyValue('--ui-titlebar-bg')).toBe('#f2f2f2')
    expect(root().getPropertyValue('--ui-status-bg')).toBe('#f7f8fa')
    expect(root().getPropertyValue('--tab-font-size')).toBe('16px')
  })
})
