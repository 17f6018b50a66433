// The tool windows of the strip: the left ones and the bottom ones, in the strip's order.
import type { Component } from 'vue'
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

// A left tool's strip button while the bottom panel is maximized first restores the layout, and
// leaves an already open tool open.
export function pressLeftTool(id: LeftTool, run: (command: string) => boolean): void {
  if (workspace.bottomMaximized) {
    workspace.bottomMaximized = false
    if (workspace.leftTool === id) return
  }
  const entry = leftTools.find((tool) => tool.id === id)
  if (!entry || !run(entry.command)) toggleLeftTool(id)
}

export function pressBottomTool(id: BottomTool, run: (command: string) => boolean): void {
  const entry = bottomTools.find((tool) => tool.id === id)
  if (!entry || !run(entry.command)) toggleBottomTool(id)
}
