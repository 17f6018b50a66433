// The window's list of terminals and the active one: light enough for the command registry to
// read without loading the emulator.
import { computed, reactive, ref } from 'vue'

// 'dropped': a persistent terminal on a server whose connection went; it attaches again when the
// server is connected again.
export type TerminalStatus = 'starting' | 'running' | 'exited' | 'failed' | 'dropped'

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
  // The title the user gave it (rename), shown in place of the name; null for none.
  customTitle: string | null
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

// Its custom title, else its name, numbered from 2 among the untitled terminals of the same name.
export function terminalTitle(record: TerminalRecord): string {
  if (record.customTitle) return record.customTitle
  const same = terminals.filter((t) => !t.customTitle && t.name === record.name)
  const at = same.indexOf(record)
  return same.length > 1 && at > 0 ? `${record.name} (${at + 1})` : record.name
}
