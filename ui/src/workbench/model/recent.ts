// The window's recently opened files, most recent first; saved with the window's session.
import { ref } from 'vue'

export const RECENT_FILES_LIMIT = 50
export const recentFiles = ref<string[]>([])

export function rememberRecentFile(path: string): void {
  recentFiles.value = [path, ...recentFiles.value.filter((p) => p !== path)].slice(0, RECENT_FILES_LIMIT)
}

export function clearRecentFiles(): void {
  recentFiles.value = []
}

// A rename or move of `from` (a file or a folder) rewrites the entries at or under it.
export function renameRecentFiles(from: string, to: string): void {
  const prefix = from.endsWith('/') ? from : `${from}/`
  const rewritten = recentFiles.value.map((p) => (p === from ? to : p.startsWith(prefix) ? to.replace(/\/$/, '') + '/' + p.slice(prefix.length) : p))
  recentFiles.value = rewritten.filter((p, i) => rewritten.indexOf(p) === i)
}
