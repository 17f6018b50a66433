// The agent panel's place in the window, kept in local storage, and the chat's shared state.
import { reactive, watch } from 'vue'

const STORAGE_KEY = 'uvo-agent-panel'
export const MIN_WIDTH = 340
export const MAX_WIDTH = 1400

export function clampWidth(width: unknown): number {
  const n = typeof width === 'number' && Number.isFinite(width) ? width : 440
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(n)))
}

function stored(): { open: boolean; width: number } {
  try {
    const raw = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '{}') as { open?: unknown; width?: unknown }
    return { open: raw.open === true, width: clampWidth(raw.width) }
  } catch {
    return { open: false, width: 440 }
  }
}

export const agentPanel = reactive(stored())

watch(
  () => ({ open: agentPanel.open, width: agentPanel.width }),
  (value) => {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify({ open: value.open, width: clampWidth(value.width) }))
    } catch {
      // A page without storage keeps the panel for this session only.
    }
  },
)

export function toggleAgentPanel(): void {
  agentPanel.open = !agentPanel.open
}

export const agentState = reactive({ remoteRunning: false })
