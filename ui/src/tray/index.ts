// The tray as the interface drives it: the main window keeps the back end's tray in step with the
// tray, power and keep-awake settings and with the MCP and remote-control state; every window
// leaves through the tray's exit item.
import { watch } from 'vue'
import { backend } from '../backend'
import { agentState } from '../agent/state'
import { translate } from '../i18n'
import { isMainWindow } from '../main/window'
import { mcpStatus } from '../mcp/server'
import { settings } from '../settings'
import { exitApp } from '../workbench/session'
import { onPhone } from '../workbench/views/tabMenu'

export interface TrayOptions {
  minimizeToTray: boolean
  closeToTray: boolean
  power: string
  keepAwakeWithMcp: boolean
  mcpRunning: boolean
  remoteControl: boolean
  labels: { open: string; startMcp: string; stopMcp: string; exit: string; tooltip: string }
}

type TrayInputs = Omit<TrayOptions, 'labels'>

// The six inputs whose change configures the tray again.
function trayInputs(): TrayInputs {
  return {
    minimizeToTray: settings.tray_minimize === true,
    closeToTray: settings.tray_close === true,
    power: typeof settings.background_power === 'string' ? settings.background_power : 'auto',
    keepAwakeWithMcp: settings.agent_keep_awake !== false,
    mcpRunning: mcpStatus.running === true,
    remoteControl: agentState.remoteRunning === true,
  }
}

// The texts are those of the moment: a change of language alone sends nothing.
export function trayOptions(inputs: TrayInputs = trayInputs()): TrayOptions {
  const tooltip = inputs.remoteControl ? 'tray.tooltipRc' : inputs.mcpRunning ? 'tray.tooltipMcp' : 'tray.tooltip'
  return {
    ...inputs,
    labels: {
      open: translate('tray.open'),
      startMcp: translate('tray.startMcp'),
      stopMcp: translate('tray.stopMcp'),
      exit: translate('tray.exit'),
      tooltip: translate(tooltip),
    },
  }
}

// Answers the function that ends what it started.
export async function setUpTray(): Promise<() => void> {
  if (onPhone()) return () => undefined
  const stops: (() => void)[] = []
  try {
    const end = await backend.onTrayExit(() => void exitApp())
    stops.push(() => void end().catch(() => undefined))
  } catch {
    // Without the event the tray's exit item does nothing; the window still closes as usual.
  }
  if (isMainWindow) {
    // A shell without a tray (browser mode) answers "tray"; the settings then simply do nothing.
    // Compared as text: a setting written again with the same value sends nothing.
    const configure = (inputs: string) =>
      void Promise.resolve()
        .then(() => backend.trayConfigure(trayOptions(JSON.parse(inputs) as TrayInputs)))
        .catch(() => undefined)
    stops.push(watch(() => JSON.stringify(trayInputs()), configure, { immediate: true }))
  }
  return () => stops.forEach((stop) => stop())
}
