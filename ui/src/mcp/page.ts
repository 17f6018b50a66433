// What the MCP server asks of the page itself: where an area of the page is, whether the window
// is on screen again, and the user's permission for an agent's tool.
import { askUserSettleable } from '../dialogs/queue'
import { permissionAsked, permissionResolved } from '../agent/remote/pairing'
import { translate } from '../i18n'
import { settings } from '../settings'
import { workspace, type BottomTool } from '../workbench/model'
import type { PermissionAnswer } from './protocol'

const AREAS: Record<string, { selector: string; show?: BottomTool }> = {
  editor: { selector: '.groups' },
  terminal: { selector: '.tool-window--bottom', show: 'terminal' },
  bottom_panel: { selector: '.tool-window--bottom' },
  left_panel: { selector: '.tool-window--left' },
  problems: { selector: '.tool-window--bottom', show: 'problems' },
  analysis: { selector: '.tool-window--bottom', show: 'analysis' },
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()))

export async function areaRect(area: string): Promise<{ x: number; y: number; width: number; height: number } | null> {
  const known = AREAS[area]
  if (known?.show) {
    workspace.bottomTool = known.show
    await nextFrame()
    await nextFrame()
  }
  // A selector the page refuses throws, which answers the request with its error.
  const element = document.querySelector(known?.selector ?? area)
  if (!element) return null
  const box = element.getBoundingClientRect()
  if (!(box.width > 0 && box.height > 0)) return null
  return { x: box.left, y: box.top, width: box.width, height: box.height }
}

const PAINT_WAIT_MS = 30_000

function sizeFits(expect: unknown): boolean {
  if (document.visibilityState !== 'visible') return false
  const width = window.innerWidth
  const height = window.innerHeight
  if (width < 200 || height < 150) return false
  if (expect && typeof expect === 'object') {
    const e = expect as { width?: unknown; height?: unknown }
    if (typeof e.width === 'number' && Math.abs(width - e.width) > 2) return false
    if (typeof e.height === 'number' && Math.abs(height - e.height) > 2) return false
  }
  return true
}

// Succeeds once the page is visible at about the expected size and has been painted twice.
export function painted(expect: unknown): Promise<{ width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const done = async () => {
      stop()
      await nextFrame()
      await nextFrame()
      resolve({ width: window.innerWidth, height: window.innerHeight })
    }
    const check = () => {
      if (sizeFits(expect)) void done()
    }
    const timer = setTimeout(() => {
      stop()
      reject(new Error('The window did not come back on screen.'))
    }, PAINT_WAIT_MS)
    // Not every way back on screen fires an event here (a window restored from minimized may
    // only be exposed again), so the page also looks again now and then.
    const poll = setInterval(check, 250)
    const stop = () => {
      clearTimeout(timer)
      clearInterval(poll)
      window.removeEventListener('resize', check)
      document.removeEventListener('visibilitychange', check)
    }
    window.addEventListener('resize', check)
    document.addEventListener('visibilitychange', check)
    check()
  })
}

const alwaysAllowed = new Set<string>()

function asksNever(toolName: string): boolean {
  return ['offer_actions', 'ask_user'].some((name) => toolName === name || toolName.endsWith(`__${name}`))
}

// The permission question: answered at once for tools the user always allows, with every tool
// allowed by the settings, and for the two chat tools that only show something.
export async function requestPermission(toolName: string, input: unknown): Promise<PermissionAnswer> {
  if (alwaysAllowed.has(toolName) || settings.agent_chat_permissions === 'all' || asksNever(toolName))
    return { behavior: 'allow', updatedInput: input }
  const question = askUserSettleable(
    translate('agent.mcp.askTitle'),
    translate('agent.mcp.askMessage', { tool: toolName }),
    [
      { id: 'allow', label: translate('agent.mcp.allow'), primary: true },
      { id: 'always', label: translate('agent.mcp.always') },
      { id: 'deny', label: translate('agent.mcp.deny') },
    ],
    'deny',
  )
  // A paired device may answer it as well.
  const asked = permissionAsked(toolName, input, question.settle)
  const choice = await question.answer
  permissionResolved(asked, choice)
  if (choice === 'always') alwaysAllowed.add(toolName)
  if (choice === 'allow' || choice === 'always') return { behavior: 'allow', updatedInput: input }
  return { behavior: 'deny', message: translate('agent.chat.deniedByUser') }
}
