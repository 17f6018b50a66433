// Which window this page is: "main", or the key of a secondary window (label "w-<key>").
import { shell } from '../shell'

export function keyOfLabel(label: string | null | undefined): string {
  return typeof label === 'string' && label.startsWith('w-') && label.length > 2 ? label.slice(2) : 'main'
}

function readKey(): string {
  try {
    const current = shell()
    // Only a page inside the shell has a label of its own; a bare page is always the main window.
    return current.kind === 'desktop' || current.kind === 'browser' ? keyOfLabel(current.label) : 'main'
  } catch {
    return 'main'
  }
}

export const windowKey: string = readKey()
export const isMainWindow: boolean = windowKey === 'main'

export function insideShell(): boolean {
  return shell().kind === 'desktop'
}
