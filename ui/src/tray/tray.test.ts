import { nextTick } from 'vue'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const calls: unknown[] = []
const exits: number[] = []
let trayExit: (() => void) | null = null
let answer: () => Promise<unknown> = () => Promise.resolve(null)
const { settings, mcpStatus, agentState } = await vi.hoisted(async () => {
  const { reactive } = await import('vue')
  return {
    settings: reactive<Record<string, unknown>>({}),
    mcpStatus: reactive({ running: false }),
    agentState: reactive({ remoteRunning: false }),
  }
})

vi.mock('../backend', () => ({
  backend: {
    trayConfigure: (options: unknown) => (calls.push(options), answer()),
    onTrayExit: (handler: () => void) => ((trayExit = handler), Promise.resolve(() => Promise.resolve())),
  },
}))
vi.mock('../settings', () => ({ settings }))
vi.mock('../mcp/server', () => ({ mcpStatus }))
vi.mock('../agent/state', () => ({ agentState }))
vi.mock('../main/window', () => ({ isMainWindow: true }))
vi.mock('../workbench/session', () => ({ exitApp: () => (exits.push(1), Promise.resolve()) }))
vi.mock('../workbench/views/tabMenu', () => ({ onPhone: () => false }))

import { setUpTray } from '.'

const labels = (tooltip: string) => ({
  open: 'Open Uvo Rudi',
  startMcp: 'Turn on MCP (AI agents)',
  stopMcp: 'Turn off MCP (AI agents)',
  exit: 'Exit',
  tooltip,
})

async function settle() {
  await nextTick()
  await new Promise((resolve) => setTimeout(resolve, 0))
}

describe('the tray of the main window', () => {
  beforeEach(() => {
    calls.length = 0
    exits.length = 0
    for (const key of Object.keys(settings)) delete settings[key]
    mcpStatus.running = false
    agentState.remoteRunning = false
    answer = () => Promise.resolve(null)
  })

  it('configures the tray at start-up with the defaults and the menu texts', async () => {
    const stop = await setUpTray()
    await settle()
    expect(calls).toEqual([
      {
        minimizeToTray: false,
        closeToTray: false,
        power: 'auto',
        keepAwakeWithMcp: true,
        mcpRunning: false,
        remoteControl: false,
        labels: labels('Uvo Rudi'),
      },
    ])
    stop()
  })

  it('sends the new state whenever a setting or the MCP or remote-control state changes', async () => {
    settings.tray_minimize = true
    const stop = await setUpTray()
    await settle()
    expect(calls).toHaveLength(1)
    expect(calls[0]).toMatchObject({ minimizeToTray: true, closeToTray: false })

    const steps: [() => void, object][] = [
      [() => (settings.tray_close = true), { closeToTray: true }],
      [() => (settings.background_power = 'off'), { power: 'off' }],
      [() => (settings.agent_keep_awake = false), { keepAwakeWithMcp: false }],
      [() => (mcpStatus.running = true), { mcpRunning: true, labels: labels('Uvo Rudi · MCP on (AI agents)') }],
      [() => (agentState.remoteRunning = true), { remoteControl: true, labels: labels('Uvo Rudi · Remote Control on (the agent goes on from the phone)') }],
      [() => (settings.tray_minimize = false), { minimizeToTray: false }],
    ]
    for (const [change, expected] of steps) {
      const before = calls.length
      change()
      await settle()
      expect(calls).toHaveLength(before + 1)
      expect(calls.at(-1)).toMatchObject(expected)
    }
    // The same value written again sends nothing.
    settings.tray_close = true
    await settle()
    expect(calls).toHaveLength(steps.length + 1)

    stop()
    settings.tray_close = false
    await settle()
    expect(calls).toHaveLength(steps.length + 1)
  })

  it('takes a refusal of a shell without a tray quietly and keeps following the settings', async () => {
    answer = () => Promise.reject({ rudi: 'tray', detail: 'this shell has no tray' })
    const unhandled: unknown[] = []
    const onUnhandled = (reason: unknown) => unhandled.push(reason)
    process.on('unhandledRejection', onUnhandled)
    const stop = await setUpTray()
    await settle()
    settings.tray_close = true
    await settle()
    process.off('unhandledRejection', onUnhandled)
    expect(calls).toHaveLength(2)
    expect(unhandled).toEqual([])
    stop()
  })

  it("leaves through the tray's exit item", async () => {
    const stop = await setUpTray()
    trayExit?.()
    expect(exits).toEqual([1])
    stop()
  })
})
