// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../dialogs/toasts'
import { moveTab, workspace, type Tab } from '../workbench/model'
import { resetModel } from '../workbench/model/testing'
import { setDragServices, startDrag, type DragServices } from './drag'
import { hitTest, registerDropTarget, type DragPayload, type DropTarget } from './registry'
import { landingIndex, tabPlace } from './tabs'
import { remoteDrop, remoteHover, remoteLeave, windowUnderPointer, type WindowReader } from './windows'

describe('where a dragged tab lands', () => {
  // Tabs a, b, c, each 100 px wide from x = 0; the pointer over a tab's left or right half.
  const cases: { name: string; drag: string; over: number | null; x: number; order: string[] }[] = [
    { name: 'third tab to the first tab’s right half goes second', drag: 'c', over: 0, x: 70, order: ['a', 'c', 'b'] },
    { name: 'first tab to the third tab’s right half goes third', drag: 'a', over: 2, x: 260, order: ['b', 'c', 'a'] },
    { name: 'first tab to the second tab’s right half goes second', drag: 'a', over: 1, x: 180, order: ['b', 'a', 'c'] },
    { name: 'third tab to the first tab’s left half goes first', drag: 'c', over: 0, x: 20, order: ['c', 'a', 'b'] },
    { name: 'a tab dropped on its own left half stays', drag: 'b', over: 1, x: 110, order: ['a', 'b', 'c'] },
    { name: 'past the tabs means the end', drag: 'a', over: null, x: 900, order: ['b', 'c', 'a'] },
  ]
  beforeEach(() => {
    resetModel()
    workspace.groups[0].tabs.push(...['a', 'b', 'c'].map((id) => ({ kind: 'text', id, title: id, dirty: false, preview: false }) as unknown as Tab))
  })
  it.each(cases)('$name', ({ drag, over, x, order }) => {
    const tabs = workspace.groups[0].tabs
    const place = tabPlace(tabs.length, over === null ? null : { index: over, left: over * 100, width: 100 }, x)
    const from = tabs.findIndex((tab) => tab.id === drag)
    moveTab(drag, 0, landingIndex(place.index, true, from))
    expect(workspace.groups[0].tabs.map((tab) => tab.id)).toEqual(order)
    expect(workspace.groups[0].activeId).toBe(drag)
  })

  it('marks the edge the tab would land at, and takes a tab from another group as it is', () => {
    expect(tabPlace(3, { index: 1, left: 100, width: 100 }, 140)).toEqual({ index: 1, markTab: 1, side: 'before' })
    expect(tabPlace(3, { index: 1, left: 100, width: 100 }, 160)).toEqual({ index: 2, markTab: 1, side: 'after' })
    expect(tabPlace(3, null, 0)).toEqual({ index: 3, markTab: 2, side: 'after' })
    expect(tabPlace(0, null, 0)).toEqual({ index: 0, markTab: -1, side: 'after' })
    expect(landingIndex(2, false, 0)).toBe(2)
  })
})

// A page with one target over the element "#here" and a fake world around it.
function fakeTarget(key = 'here') {
  const log: string[] = []
  const target: DropTarget = {
    key,
    hint: `hint ${key}`,
    highlight: () => log.push(`highlight ${key}`),
    clear: () => log.push(`clear ${key}`),
    drop: () => void log.push(`drop ${key}`),
  }
  return { log, target }
}

function pointer(type: string, x: number, y: number, extra: Partial<PointerEventInit> = {}): PointerEvent {
  return new PointerEvent(type, { button: 0, clientX: x, clientY: y, screenX: x + 1000, screenY: y + 500, pointerId: 1, bubbles: true, ...extra })
}

describe('a drag inside the page', () => {
  let source: HTMLElement
  let under: Element | null
  let services: DragServices & { sent: [string, string, unknown][]; out: string[][] }
  let hit: Awaited<ReturnType<DragServices['windowUnderPointer']>>
  let stopTarget: () => void
  const { log, target } = fakeTarget()
  const tab: DragPayload = { kind: 'tab', tabId: 't1' }
  const files: DragPayload = { kind: 'paths', paths: ['/p/a.txt'], from: 'main-project' }

  beforeEach(() => {
    log.length = 0
    toasts.splice(0)
    document.body.innerHTML = '<div id="here"></div><div id="else"></div><button id="src">tab</button>'
    source = document.getElementById('src')!
    under = document.getElementById('here')
    document.elementFromPoint = () => under
    stopTarget = registerDropTarget({ match: (element) => (element.id === 'here' ? target : null) })
    hit = null
    services = {
      sent: [],
      out: [],
      windowUnderPointer: async () => hit,
      send(label, event, payload) {
        services.sent.push([label, event, payload])
      },
      dragOut: async (paths) => void services.out.push(paths),
      prepareRemote: async () => {
        throw { rudi: 'ssh.dragTooBig', message: 'more than 200 MB', detail: null }
      },
    }
    setDragServices(services)
    Object.defineProperty(window, 'innerWidth', { value: 800, configurable: true })
    Object.defineProperty(window, 'innerHeight', { value: 600, configurable: true })
  })
  afterEach(() => {
    stopTarget()
    setDragServices(null)
  })

  function press(payload: DragPayload, x = 10, y = 10) {
    const down = pointer('pointerdown', x, y)
    Object.defineProperty(down, 'currentTarget', { value: source })
    startDrag(down, payload, 'a.txt')
  }
  const move = (x: number, y: number) => window.dispatchEvent(pointer('pointermove', x, y))
  const release = (x: number, y: number) => window.dispatchEvent(pointer('pointerup', x, y))
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

  it('stays a click under 5 pixels of movement: no ghost, no drop, the click goes through', () => {
    const clicked = vi.fn()
    source.addEventListener('click', clicked)
    press(tab)
    move(13, 13)
    expect(document.querySelector('.drag-ghost')).toBeNull()
    release(13, 13)
    source.click()
    expect(clicked).toHaveBeenCalledTimes(1)
    expect(log).toEqual([])
  })

  it('shows the ghost, highlights the target under the pointer and drops on it; the next click is swallowed', async () => {
    press(tab)
    move(14, 13)
    const ghost = document.querySelector<HTMLElement>('.drag-ghost')!
    expect(ghost.querySelector('.drag-ghost__name')!.textContent).toBe('a.txt')
    expect(ghost.querySelector('.drag-ghost__hint')!.textContent).toBe('hint here')
    expect(ghost.style.left).toBe('30px')
    expect(ghost.style.top).toBe('25px')
    expect(document.body.classList.contains('is-dragging')).toBe(true)
    move(40, 40)
    expect(log).toEqual(['highlight here'])
    under = document.getElementById('else')
    move(50, 50)
    expect(ghost.querySelector('.drag-ghost__hint')!.textContent).toBe('')
    under = document.getElementById('here')
    move(60, 60)
    const clicked = vi.fn()
    source.addEventListener('click', clicked)
    release(60, 60)
    source.click()
    expect(clicked).not.toHaveBeenCalled()
    expect(log).toEqual(['highlight here', 'clear here', 'highlight here', 'clear here', 'drop here'])
    expect(document.querySelector('.drag-ghost')).toBeNull()
    expect(document.body.classList.contains('is-dragging')).toBe(false)
    await flush()
    source.click()
    expect(clicked).toHaveBeenCalledTimes(1)
  })

  it('Escape ends the drag without a drop, here and in the window it hovered', async () => {
    press(files)
    hit = { label: 'w-p2', x: 5, y: 6 }
    move(900, 40)
    await flush()
    expect(services.sent).toEqual([['w-p2', 'uvo:drag-hover', { x: 5, y: 6, payload: files }]])
    move(40, 40)
    expect(services.sent.at(-1)).toEqual(['w-p2', 'uvo:drag-leave', null])
    hit = { label: 'w-p2', x: 5, y: 6 }
    move(900, 40)
    await flush()
    const escape = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    window.dispatchEvent(escape)
    expect(escape.defaultPrevented).toBe(true)
    expect(services.sent.at(-1)).toEqual(['w-p2', 'uvo:drag-leave', null])
    expect(log).toEqual(['highlight here', 'clear here'])
    expect(document.querySelector('.drag-ghost')).toBeNull()
    release(40, 40)
    expect(log).not.toContain('drop here')
  })

  it('a press while a drag still runs (its release was lost) cancels that drag', () => {
    press(tab)
    move(40, 40)
    expect(log).toEqual(['highlight here'])
    press(tab, 40, 40)
    expect(log).toEqual(['highlight here', 'clear here'])
    expect(document.querySelectorAll('.drag-ghost')).toHaveLength(0)
    move(80, 80)
    expect(document.querySelectorAll('.drag-ghost')).toHaveLength(1)
    release(80, 80)
    expect(log).toEqual(['highlight here', 'clear here', 'highlight here', 'clear here', 'drop here'])
  })

  it('files released over another window drop there; tabs released outside stay where they were', async () => {
    press(files)
    hit = { label: 'w-p2', x: 5, y: 6 }
    move(900, 40)
    await flush()
    release(905, 40)
    await flush()
    expect(services.sent.at(-1)).toEqual(['w-p2', 'uvo:drag-drop', { x: 5, y: 6, payload: files }])

    services.sent.length = 0
    press(tab)
    move(900, 40)
    release(900, 40)
    await flush()
    expect(services.sent).toEqual([])
    expect(services.out).toEqual([])
    expect(log).not.toContain('drop here')
  })

  it('files that leave for no window of the application become a drag of the system, once', async () => {
    press({ kind: 'paths', paths: ['/p/a.txt', '/p/b'], from: 'main-project' })
    move(900, 40)
    await flush()
    await flush()
    expect(services.out).toEqual([['/p/a.txt', '/p/b']])
    expect(document.querySelector('.drag-ghost')).toBeNull()
    move(950, 40)
    release(950, 40)
    await flush()
    expect(services.out).toHaveLength(1)
  })

  it('remote files too big to download are not dragged out, with the toast that says so', async () => {
    press({ kind: 'paths', paths: ['/p/a.txt', 'ssh://c1/srv/big.iso'], from: 'main-project' })
    move(900, 40)
    await flush()
    await flush()
    expect(services.out).toEqual([])
    expect(toasts.map((t) => [t.kind, t.timeout])).toEqual([['info', 8000]])
    expect(toasts[0].text).toContain('more than 200 MB')
  })

  it('a remote drag that stays in the window drops on its target and says nothing of a failed download', async () => {
    for (const failure of [{ rudi: 'ssh.dragTooBig', message: 'more than 200 MB', detail: null }, { rudi: 'ssh.sftp', message: 'no such file' }]) {
      services.prepareRemote = async () => {
        throw failure
      }
      log.length = 0
      press({ kind: 'paths', paths: ['ssh://c1/srv/big.iso'], from: 'main-project' })
      move(40, 40)
      release(40, 40)
      await flush()
      await flush()
      expect(log).toContain('drop here')
      expect(services.out).toEqual([])
      expect(toasts).toEqual([])
    }
  })

  it('remote files that leave the window go out as their local copies, after the local paths', async () => {
    const asked: [string, string[]][] = []
    services.prepareRemote = async (connection, paths) => {
      asked.push([connection, paths])
      return paths.map((path) => `/tmp/drag/${connection}${path}`)
    }
    press({ kind: 'paths', paths: ['ssh://c1/srv/a.txt', '/p/b.txt', 'ssh://c2/x', 'ssh://c1/srv/d'], from: 'main-project' })
    move(40, 40)
    move(900, 40)
    await flush()
    await flush()
    expect(asked).toEqual([
      ['c1', ['/srv/a.txt', '/srv/d']],
      ['c2', ['/x']],
    ])
    expect(services.out).toEqual([['/p/b.txt', '/tmp/drag/c1/srv/a.txt', '/tmp/drag/c1/srv/d', '/tmp/drag/c2/x']])
    expect(toasts).toEqual([])
  })

  it('a remote download that fails for another reason is not dragged out, with the error toast', async () => {
    services.prepareRemote = async () => {
      throw { rudi: 'ssh.sftp', message: 'no such file' }
    }
    press({ kind: 'paths', paths: ['ssh://c1/srv/gone.txt'], from: 'main-project' })
    move(900, 40)
    await flush()
    await flush()
    expect(services.out).toEqual([])
    expect(toasts.map((t) => [t.kind, t.timeout])).toEqual([['error', 8000]])
    expect(toasts[0].text).toContain('no such file')
  })
})

describe('the other windows under the pointer', () => {
  type Props = { minimized?: boolean; visible?: boolean; x: number; y: number; width: number; height: number; scale: number; broken?: boolean }
  function reader(windows: Record<string, Props>): WindowReader {
    return {
      self: 'main',
      labels: async () => ['main', ...Object.keys(windows)],
      async read<T>(label: string, op: string): Promise<T> {
        const w = label === 'main' ? { x: 0, y: 0, width: 5000, height: 5000, scale: 1 } : windows[label]
        if ((w as Props).broken) throw new Error('gone')
        const answers: Record<string, unknown> = {
          is_minimized: (w as Props).minimized ?? false,
          is_visible: (w as Props).visible ?? true,
          inner_position: { x: w.x, y: w.y },
          inner_size: { width: w.width, height: w.height },
          scale_factor: w.scale,
        }
        return answers[op] as T
      },
    }
  }
  const windows: Record<string, Props> = {
    'w-min': { minimized: true, x: 0, y: 0, width: 2000, height: 2000, scale: 1 },
    'w-hidden': { visible: false, x: 0, y: 0, width: 2000, height: 2000, scale: 1 },
    'w-broken': { broken: true, x: 0, y: 0, width: 2000, height: 2000, scale: 1 },
    'w-a': { x: 200, y: 100, width: 400, height: 300, scale: 2 },
    'w-b': { x: 600, y: 100, width: 400, height: 300, scale: 1 },
  }
  it.each([
    { name: 'left and top edges are inside', at: [100, 50], ratio: 2, hit: { label: 'w-a', x: 0, y: 0 } },
    { name: 'the point is scaled into the window', at: [150, 100], ratio: 2, hit: { label: 'w-a', x: 50, y: 50 } },
    { name: 'the right edge belongs to the next window', at: [300, 100], ratio: 2, hit: { label: 'w-b', x: 0, y: 100 } },
    { name: 'the bottom edge is outside', at: [150, 200], ratio: 2, hit: null },
    { name: 'hidden, minimized and unreadable windows are passed over', at: [10, 10], ratio: 1, hit: null },
  ])('$name', async ({ at, ratio, hit }) => {
    expect(await windowUnderPointer(at[0], at[1], reader(windows), ratio)).toEqual(hit)
  })
})

describe('drags that come from another window', () => {
  it('highlight in their own slot, clear on leave and drop on the target found', () => {
    const here = fakeTarget('here')
    const own = fakeTarget('own')
    document.body.innerHTML = '<div id="here"></div>'
    document.elementFromPoint = () => document.getElementById('here')
    const stop = registerDropTarget({ match: (_element, payload) => (payload.kind === 'paths' ? here.target : null) })
    const payload = { kind: 'paths', paths: ['/x'], from: 'w-p2-project' }
    remoteHover({ x: 5, y: 5, payload })
    remoteHover({ x: 6, y: 6, payload })
    remoteLeave()
    remoteHover({ x: 5, y: 5, payload })
    remoteDrop({ x: 5, y: 5, payload })
    // A malformed payload or a tab from elsewhere finds nothing.
    remoteDrop({ x: 5, y: 5, payload: { kind: 'tab', tabId: 't1' } })
    remoteHover({ x: 'a', y: 5, payload })
    expect(here.log).toEqual(['highlight here', 'clear here', 'highlight here', 'clear here', 'drop here'])
    expect(own.log).toEqual([])
    expect(hitTest(5, 5, { kind: 'tab', tabId: 't' })).toBeNull()
    stop()
    expect(hitTest(5, 5, payload as DragPayload)).toBeNull()
  })
})
