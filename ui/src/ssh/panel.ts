// The connections panel's list: which connections a filter and the favourites switch leave, in
// which sections, in which order.
import { address } from './actions'
import { displayName, type SavedConnection } from './store'

export interface Section {
  // The trimmed group name; the empty text is the section of connections without a group.
  group: string
  connections: SavedConnection[]
}

const byName = (a: SavedConnection, b: SavedConnection) => displayName(a).localeCompare(displayName(b))

export function matchesFilter(entry: SavedConnection, filter: string, onlyFavorites: boolean): boolean {
  if (onlyFavorites && !entry.favorite) return false
  const wanted = filter.trim().toLowerCase()
  if (!wanted) return true
  return [displayName(entry), address(entry), entry.group].join(' ').toLowerCase().includes(wanted)
}

// Sections by group name, the one without a group last; favourites first in each, then by name.
export function panelSections(list: readonly SavedConnection[], filter: string, onlyFavorites: boolean): Section[] {
  const groups = new Map<string, SavedConnection[]>()
  for (const entry of list) {
    if (!matchesFilter(entry, filter, onlyFavorites)) continue
    const group = entry.group.trim()
    const members = groups.get(group) ?? []
    members.push(entry)
    groups.set(group, members)
  }
  const names = [...groups.keys()].filter((name) => name !== '').sort((a, b) => a.localeCompare(b))
  if (groups.has('')) names.push('')
  return names.map((group) => {
    const members = groups.get(group)!
    return { group, connections: [...members.filter((c) => c.favorite).sort(byName), ...members.filter((c) => !c.favorite).sort(byName)] }
  })
}
