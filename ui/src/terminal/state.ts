// The window's list of terminals and the active one: light enough for the command registry to
// read without loading the emulator.
import { computed, reactive, ref } from 'vue'

export type TerminalStatus = 'starting' | 'running' | 'exited' | 'failed'

export interface TerminalProfileInfo {
  id: string
  name: string
  kind: string
  pathStyle: string
  program?: string
}

export interface TerminalOptions {
  cwd?: string
  remote?: string
  profile?: string
  show?: boolean
  focus?: boolean
  name?: string
  persist?: { tool: 'tmux' | 'screen'; name: string }
  group?: number
}

export interface TerminalRecord {
  key: string
  name: string
  status: TerminalStatus
  group: number
  exitCode: number | null
  cwd: string | null
  kind: string
  pathStyle: string
  options: TerminalOptions
}

export const terminals = reactive<TerminalRecord[]>([])
export const activeTerminalKey = ref<string | null>(null)
export const currentTerminal = computed(() => terminals.find((t) => t.key === activeTerminalKey.value) ?? null)
export const terminalFind = reactive({ open: false, text: '', focusTick: 0 })
