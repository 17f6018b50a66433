// The MCP server as the interface sees it: the main window keeps it in step with the settings
// "agent_mcp_enabled" and "agent_mcp_port" (and with the tray's start and stop item); every
// window shows its status, and the settings page renews its token.
import { reactive, watch } from 'vue'
import { backend } from '../backend'
import { askUser } from '../dialogs/queue'
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { settings, settingsStore } from '../settings'

export interface McpStatus {
  running: boolean
  port: number
  url: string
  token: string
  // false: no system keyring holds the token; it lasts until the program ends, and the clients
  // configured with it need the new one after a restart
  keyring: boolean
}

export const mcpStatus = reactive<McpStatus>({ running: false, port: 0, url: '', token: '', keyring: true })

export const DEFAULT_MCP_PORT = 47821
const FAILURE_SHOWN_MS = 15_000

function failureDetail(failure: unknown): string {
  if (failure && typeof failure === 'object') {
    const f = failure as { detail?: unknown; message?: unknown }
    if (typeof f.detail === 'string' && f.detail) return f.detail
    if (typeof f.message === 'string') return f.message
  }
  return String(failure)
}

function keep(status: unknown): void {
  if (status && typeof status === 'object') Object.assign(mcpStatus, status)
}

export async function refreshMcpStatus(): Promise<void> {
  keep(await backend.mcpStatus())
}

// Starts or stops the server as the settings say; calls run one after the other.
let queue: Promise<void> = Promise.resolve()
export function applyMcpSettings(): Promise<void> {
  const enabled = settings.agent_mcp_enabled === true
  const port = typeof settings.agent_mcp_port === 'number' ? settings.agent_mcp_port : DEFAULT_MCP_PORT
  queue = queue.then(async () => {
    if (!enabled) {
      await backend.mcpStop().catch(() => undefined)
      await refreshMcpStatus().catch(() => undefined)
      return
    }
    try {
      keep(await backend.mcpStart(port))
    } catch (failure) {
      await refreshMcpStatus().catch(() => undefined)
      showToast(translate('agent.mcp.failed', { detail: failureDetail(failure) }), 'error', { timeout: FAILURE_SHOWN_MS })
    }
  })
  return queue
}

// The main window's part; answers the function that ends it.
export async function keepMcpInStep(): Promise<() => void> {
  const stopWatch = watch(
    () => [settings.agent_mcp_enabled, settings.agent_mcp_port],
    () => void applyMcpSettings(),
    { immediate: true },
  )
  let stopTray: (() => Promise<void>) | null = null
  try {
    stopTray = await backend.onTrayMcpToggle(() => {
      void settingsStore.setSetting('agent_mcp_enabled', settings.agent_mcp_enabled !== true)
    })
  } catch {
    // Without the tray's event the settings still start and stop the server.
  }
  return () => {
    stopWatch()
    void stopTray?.().catch(() => undefined)
  }
}

export async function renewMcpToken(): Promise<void> {
  const choice = await askUser(
    translate('agent.mcp.renew'),
    translate('agent.mcp.renewConfirm'),
    [
      { id: 'cancel', label: translate('dialog.cancel') },
      { id: 'renew', label: translate('agent.mcp.renew'), primary: true },
    ],
    'cancel',
  )
  if (choice !== 'renew') return
  keep(await backend.mcpNewToken())
}
