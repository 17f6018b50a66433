// The release notes of one version, picked out of the change-log page.
export interface TextRun {
  text: string
  bold?: true
  rudi?: true
}
export interface NotesGroup {
  title: string
  items: TextRun[][]
}
export interface ReleaseNotes {
  version: string
  date: string
  groups: NotesGroup[]
}

export function richTextRuns(node: Node, flags: { bold?: true; rudi?: true } = {}): TextRun[] {
  const runs: TextRun[] = []
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      const text = (child.textContent ?? '').replace(/\s+/g, ' ')
      if (text) runs.push({ text, ...flags })
    } else if (child.nodeType === Node.ELEMENT_NODE) {
      const tag = (child as Element).tagName.toLowerCase()
      if (tag === 'rudi' || tag === 'kbd') runs.push({ text: child.textContent ?? '', ...flags, rudi: true })
      else if (tag === 'b' || tag === 'strong') runs.push(...richTextRuns(child, { ...flags, bold: true }))
      else runs.push(...richTextRuns(child, flags))
    }
  }
  const joined: TextRun[] = []
  for (const run of runs) {
    const last = joined[joined.length - 1]
    if (last && !!last.bold === !!run.bold && !!last.rudi === !!run.rudi) last.text += run.text
    else joined.push({ ...run })
  }
  return joined
}

export function parseReleaseNotes(page: string, version: string): ReleaseNotes | null {
  const doc = new DOMParser().parseFromString(page, 'text/html')
  const release = doc.getElementById('v' + version)
  if (!release) return null
  const date = release.querySelector('.release__date')?.textContent?.trim() ?? ''
  const groups: NotesGroup[] = []
  for (const child of Array.from(release.children)) {
    const tag = child.tagName.toLowerCase()
    if (tag === 'h3') {
      groups.push({ title: (child.textContent ?? '').trim(), items: [] })
    } else if (tag === 'ul' || tag === 'ol') {
      if (groups.length === 0) groups.push({ title: '', items: [] })
      for (const li of Array.from(child.children)) {
        if (li.tagName.toLowerCase() !== 'li') continue
        const runs = richTextRuns(li)
        if (runs.length === 0) continue
        runs[0].text = runs[0].text.replace(/^\s+/, '')
        runs[runs.length - 1].text = runs[runs.length - 1].text.replace(/\s+$/, '')
        groups[groups.length - 1].items.push(runs)
      }
    }
  }
  return groups.length ? { version, date, groups } : null
}
