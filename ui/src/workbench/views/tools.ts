// The tool windows of the strip: the left ones and the bottom ones, in the strip's order.
import { nextTick, type Component } from 'vue'
import { FolderTree, GitBranch, Library, ListChecks, ListTree, ScanSearch, Search, Server, SquareTerminal, TriangleAlert } from 'lucide-vue-next'
import type { BottomTool, LeftTool } from '../model'
import { workspace } from '../model'

export interface ToolEntry<T> {
  id: T
  icon: Component
  command: string
  label: string
}

export const leftTools: ToolEntry<LeftTool>[] = [
  { id: 'project', icon: FolderTree, command: 'view.toolProject', label: 'cmd.view.project' },
  { id: 'projects', icon: Library, command: 'view.toolProjects', label: 'cmd.view.projects' },
  { id: 'connections', icon: Server, command: 'view.toolConnections', label: 'cmd.view.connections' },
  { id: 'batches', icon: ListChecks, command: 'view.toolBatches', label: 'cmd.view.batches' },
  { id: 'structure', icon: ListTree, command: 'view.toolStructure', label: 'cmd.view.structure' },
]

export const bottomTools: ToolEntry<BottomTool>[] = [
  { id: 'terminal', icon: SquareTerminal, command: 'view.toolTerminal', label: 'cmd.view.terminal' },
  { id: 'problems', icon: TriangleAlert, command: 'view.toolProblems', label: 'cmd.view.problems' },
  { id: 'git', icon: GitBranch, command: 'view.toolGit', label: 'cmd.view.git' },
  { id: 'find', icon: Search, command: 'view.toolFind', label: 'cmd.view.find' },
  { id: 'analysis', icon: ScanSearch, command: 'view.toolAnalysis', label: 'cmd.view.analysis' },
]

// What the tool commands do when the registry has none of its own: open the tool, or close it
// when it is the open one.
export function toggleLeftTool(id: LeftTool): void {
  workspace.leftTool = workspace.leftTool === id ? null : id
}

export function toggleBottomTool(id: BottomTool): void {
  workspace.bottomTool = workspace.bottomTool === id ? null : id
  if (!workspace.bottomTool) workspace.bottomMaximized = false
}

// The tool commands' argument from a pointer's choice (a strip button, a checked menu entry): the
// tool is shown or hidden, wherever the focus is.
export const PRESSED = { pressed: true } as const
export const isPressed = (arg: unknown): boolean => typeof arg === 'object' && arg !== null && (arg as { pressed?: unknown }).pressed === true

type Run = (command: string, args?: unknown) => boolean

// A left tool's strip button while the bottom panel is maximized first restores the layout, and
// leaves an already open tool open.
export function pressLeftTool(id: LeftTool, run: Run): void {
  if (workspace.bottomMaximized) {
    workspace.bottomMaximized = false
    if (workspace.leftTool === id) return
  }
  const entry = leftTools.find((tool) => tool.id === id)
  if (!entry || !run(entry.command, PRESSED)) toggleLeftTool(id)
}

export function pressBottomTool(id: BottomTool, run: Run): void {
  const entry = bottomTools.find((tool) => tool.id === id)
  if (!entry || !run(entry.command, PRESSED)) toggleBottomTool(id)
}

const toolWindow = (side: 'left' | 'bottom') => document.querySelector<HTMLElement>(`.tool-window--${side}`)

export function toolWindowHasFocus(side: 'left' | 'bottom'): boolean {
  const active = document.activeElement
  return !!active && !!toolWindow(side)?.contains(active)
}

// What of a tool window takes the keys: its list or tree, else its first field or button.
const TAKES_KEYS = '[role=tree], [role=list], [role=listbox], [role=grid], .xterm-helper-textarea, input:not([disabled]), textarea, select, button:not([disabled]), [tabindex="0"]'

// Gives a tool window the keys as soon as it is drawn: its body takes them at once, and hands
// them to what in it takes keys once that is drawn (a tool whose chunk is still loading), within
// a number of frames. Nothing happens when the keys went elsewhere meanwhile.
export function focusToolWindow(side: 'left' | 'bottom', frames = 90): void {
  const before = document.activeElement
  const attempt = (left: number) => {
    const body = toolWindow(side)?.querySelector<HTMLElement>('.tool-window__body')
    const active = document.activeElement
    if (active !== before && (!body || active !== body)) return
    const target = body?.querySelector<HTMLElement>(TAKES_KEYS)
    if (target) return target.focus()
    if (body && active !== body) body.focus()
    if (left > 0) requestAnimationFrame(() => attempt(left - 1))
  }
  void nextTick(() => attempt(frames))
}
