// The terminals as the tabs show them: one entry per group, in the order of its first terminal.
import { currentTerminal, terminals, terminalTitle } from './manager'

export interface TerminalGroup {
  group: number
  keys: string[]
  title: string
  status: string
}

export function terminalGroups(): TerminalGroup[] {
  const out: TerminalGroup[] = []
  for (const t of terminals) {
    let g = out.find((x) => x.group === t.group)
    if (!g) {
      g = { group: t.group, keys: [], title: terminalTitle(t), status: t.status }
      out.push(g)
    }
    g.keys.push(t.key)
  }
  return out
}

// The group of the active terminal, else the first.
export function activeGroup(groups: TerminalGroup[]): number | null {
  return currentTerminal.value?.group ?? groups[0]?.group ?? null
}
