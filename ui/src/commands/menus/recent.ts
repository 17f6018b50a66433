// The label of a recent file in the File menu: the name, then where it lives.
export function recentFileLabel(path: string, connectionName?: (id: string) => string | undefined): string {
  let remote: string | null = null
  let rest = path
  if (path.startsWith('ssh://')) {
    const after = path.slice('ssh://'.length)
    const slash = after.indexOf('/')
    remote = slash < 0 ? after : after.slice(0, slash)
    rest = slash < 0 ? '' : after.slice(slash)
  }
  const pieces = rest.split(/[/\\]/).filter(Boolean)
  const name = pieces.pop() ?? ''
  let parent = pieces.slice(-2).join('/')
  if (pieces.length > 2) parent = `…/${parent}`
  if (remote !== null) parent = `${connectionName?.(remote) ?? remote}: ${parent}`
  return parent ? `${name}  —  ${parent}` : name
}
