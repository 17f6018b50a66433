// The reads start-up needs, started while the main module loads so that they overlap with the
// building of the page, and the window operations of start-up and close.
import { backend } from '../backend'
import { shell } from '../shell'
import { insideShell, windowKey } from './window'

export interface OpenItem {
  path: string
  isDir: boolean
  line: number | null
  col: number | null
}

export interface OpenArgs {
  items: OpenItem[]
  search: string | null
  diff: boolean
  waitToken: string | null
  benchScroll: boolean
}

export interface ConfigText {
  path: string
  text: string | null
}

export interface StartupReads {
  settings: Promise<ConfigText>
  keybindings: Promise<ConfigText>
  session: Promise<unknown>
  args: Promise<OpenArgs | null>
  memory: Promise<number | null>
  fonts: Promise<unknown>
}

// Each read keeps its own failure until it is awaited; a rejection nobody awaited yet must not
// surface as an unhandled one.
function kept<T>(promise: Promise<T>): Promise<T> {
  promise.catch(() => undefined)
  return promise
}

function loadFonts(): Promise<unknown> {
  const fonts = typeof document === 'undefined' ? undefined : document.fonts
  if (!fonts?.load) return Promise.resolve()
  return Promise.all([fonts.load('16px "JetBrains Mono"'), fonts.load('bold 16px "JetBrains Mono"')])
}

export function startReads(): StartupReads {
  return {
    settings: kept(backend.configRead('settings.json') as Promise<ConfigText>),
    keybindings: kept(backend.configRead('keybindings.json') as Promise<ConfigText>),
    session: kept(backend.sessionRead(windowKey)),
    args: kept(backend.openArgs() as Promise<OpenArgs | null>),
    memory: kept(backend.processMemoryMb() as Promise<number | null>),
    fonts: kept(loadFonts()),
  }
}

let reads: StartupReads | null = null

// Started once, by the main module; a later call answers the same reads.
export function startupReads(): StartupReads {
  reads ??= startReads()
  return reads
}

export function mark(name: string): void {
  try {
    performance.mark(name)
  } catch {
    // Marks are a measuring aid only.
  }
}

let shown = false


// Shows this window once; the shell shows it itself after 5 s if the page never does.
export async function showWindow(): Promise<void> {
  if (shown) return
  shown = true
  mark('uvo:shown')
  if (!insideShell()) return
  await shell()
    .window('show')
    .catch(() => undefined)
  // The line a measuring harness waits for: the end of the first frame the shown window draws.
  requestAnimationFrame(() => {
    const channel = new MessageChannel()
    channel.port1.onmessage = () => console.info('uvo: painted')
    channel.port2.postMessage(null)
  })
}

// Every window-state flag but VISIBLE: size, position, maximized, decorations, full screen.
export const WINDOW_STATE_FLAGS = 55

export async function saveWindowState(): Promise<void> {
  if (!insideShell()) return
  await shell()
    .invoke('plugin:window-state|save_window_state', { flags: WINDOW_STATE_FLAGS })
    .catch(() => undefined)
}
