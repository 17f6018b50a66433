// Synced groups: the active texts of the first two groups compared in their own editors, marked,
// scrolled together and stepped like a comparison tab.
import { EditorSelection, type EditorState } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { markRaw, watch, type WatchStopHandle } from 'vue'
import { backend } from '../backend'
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { settings } from '../settings'
import { allTabs, groupViews, setLayout, workspace, type TextDocument, type TextTab } from '../workbench/model'
import {
  blockAtLine,
  copyBlockEdit,
  diffOptionsFrom,
  differenceStatus,
  isChangeBlock,
  stepBlock,
  wordPairs,
  type ChangeBlock,
  type Side,
} from './diff'
import { setMarks, type SideMarks } from './marks'
import { SYNC_ID, compareControls, comparisonStatus, groupSync, viewShowing } from './store'

let stopWatch: WatchStopHandle | null = null
let blocks: ChangeBlock[] = []
let current = -1
let words: Record<Side, Map<number, [number, number][]>> = { a: new Map(), b: new Map() }
let sequence = 0
let timer: ReturnType<typeof setTimeout> | null = null
const marked = new Set<TextDocument>()
const scrollers = new Map<HTMLElement, () => void>()

function sideTab(index: number): TextTab | undefined {
  const group = workspace.groups[index]
  const tab = group?.tabs.find((t) => t.id === group.activeId)
  return tab?.kind === 'text' && tab.doc.loaded ? tab : undefined
}

function sideView(index: number): EditorView | undefined {
  const group = workspace.groups[index]
  const tab = sideTab(index)
  const view = group ? groupViews.get(group.id) : undefined
  return view && tab && view.state === tab.doc.state ? view : undefined
}

// Puts marks on a document's state: through its editor when it shows, else on the kept state.
function applyMarks(doc: TextDocument, marks: SideMarks | null) {
  if (!doc.state) return
  const tab = allTabs().find((t): t is TextTab => t.kind === 'text' && t.doc === doc)
  const view = tab ? viewShowing(tab) : undefined
  if (view) view.dispatch({ effects: setMarks.of(marks) })
  else doc.state = markRaw(doc.state.update({ effects: setMarks.of(marks) }).state) as EditorState
  if (marks) marked.add(doc)
  else marked.delete(doc)
}

function showMarks() {
  const tabs = [sideTab(0), sideTab(1)]
  const docs = new Set(tabs.flatMap((tab) => (tab ? [tab.doc] : [])))
  for (const doc of [...marked]) if (!docs.has(doc)) applyMarks(doc, null)
  const spacers = settings.compare_sync_scroll !== 'line'
  ;(['a', 'b'] as Side[]).forEach((side, i) => {
    const tab = tabs[i]
    if (tab) applyMarks(tab.doc, tabs[1 - i] ? { side, blocks, words: words[side], current, copy: false, spacers } : null)
  })
  comparisonStatus[SYNC_ID] = tabs[0] && tabs[1] ? differenceStatus(blocks.length, current) : translate('compare.sync.waiting')
  followScrolling()
}

async function runDiff() {
  const a = sideTab(0)
  const b = sideTab(1)
  const seq = ++sequence
  if (!a?.doc.state || !b?.doc.state || a.doc === b.doc) {
    blocks = []
    current = -1
    showMarks()
    return
  }
  const oldText = a.doc.state.doc
  const newText = b.doc.state.doc
  try {
    const reply = (await backend.diffHunks(oldText.toString(), newText.toString(), diffOptionsFrom(settings))) as unknown[]
    const found = Array.isArray(reply) ? reply.filter(isChangeBlock) : []
    const pairs = wordPairs(found, oldText, newText)
    const answer = pairs.pairs.length ? ((await backend.diffWords(pairs.pairs)) as [number, number][][][]) : []
    if (seq !== sequence || !groupSync.value) return
    words = { a: new Map(), b: new Map() }
    pairs.lines.forEach(([la, lb], i) => {
      if (!answer[i]) return
      words.a.set(la, answer[i][0])
      words.b.set(lb, answer[i][1])
    })
    blocks = found
    if (current >= blocks.length) current = -1
    showMarks()
  } catch {
    // A failed diff leaves the last marks; the next change asks again.
  }
}

function schedule(delay = 300) {
  if (timer) clearTimeout(timer)
  timer = setTimeout(() => {
    timer = null
    void runDiff()
  }, delay)
}

// Each synced editor scrolls the other to the same height: the spacers keep the blocks level.
let following = false
function followScrolling() {
  const views = [sideView(0), sideView(1)]
  const wanted = new Set(views.flatMap((view) => (view ? [view.scrollDOM] : [])))
  for (const [el, off] of [...scrollers]) if (!wanted.has(el)) (off(), scrollers.delete(el))
  views.forEach((view, i) => {
    if (!view || scrollers.has(view.scrollDOM)) return
    const onScroll = () => {
      const otherView = sideView(1 - i)
      if (following || !otherView) return
      following = true
      otherView.scrollDOM.scrollTop = view.scrollDOM.scrollTop
      requestAnimationFrame(() => (following = false))
    }
    view.scrollDOM.addEventListener('scroll', onScroll)
    scrollers.set(view.scrollDOM, () => view.scrollDOM.removeEventListener('scroll', onScroll))
  })
}

function activeSide(): Side {
  return workspace.activeGroup === 1 ? 'b' : 'a'
}

function step(direction: 1 | -1) {
  const side = activeSide()
  const view = sideView(side === 'a' ? 0 : 1)
  if (!view) return
  const line = view.state.doc.lineAt(view.state.selection.main.head).number - 1
  const index = stepBlock(blocks, side, line, direction)
  if (index < 0) return
  current = index
  showMarks()
  ;[sideView(0), sideView(1)].forEach((v, i) => {
    if (!v) return
    const start = i === 0 ? blocks[index][0] : blocks[index][2]
    const at = v.state.doc.line(Math.min(start + 1, v.state.doc.lines)).from
    v.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: 'center' }) })
  })
}

function copy(from: Side) {
  const source = sideView(from === 'a' ? 0 : 1)
  const target = sideView(from === 'a' ? 1 : 0)
  const targetTab = sideTab(from === 'a' ? 1 : 0)
  if (!source || !target || !targetTab) return
  if (targetTab.doc.readonly) {
    showToast(translate('compare.readonly', { name: targetTab.title }), 'info', { timeout: 4000 })
    return
  }
  const side = activeSide()
  const view = side === from ? source : target
  let index = current
  if (index < 0) index = blockAtLine(blocks, side, view.state.doc.lineAt(view.state.selection.main.head).number - 1)
  const block = blocks[index]
  if (!block) return
  target.dispatch({ changes: copyBlockEdit(block, from, source.state.doc, target.state.doc), userEvent: 'input.copyline' })
  schedule(0)
}

/** Turns the side-by-side comparison of the first two groups on (opening a second group) or off. */
export function toggleGroupSync(): void {
  if (groupSync.value) {
    groupSync.value = false
    stopWatch?.()
    stopWatch = null
    if (timer) clearTimeout(timer)
    sequence += 1
    for (const doc of [...marked]) applyMarks(doc, null)
    for (const off of scrollers.values()) off()
    scrollers.clear()
    compareControls.delete(SYNC_ID)
    delete comparisonStatus[SYNC_ID]
    blocks = []
    current = -1
    return
  }
  if (workspace.groups.length < 2) setLayout('2')
  groupSync.value = true
  compareControls.set(SYNC_ID, { next: () => step(1), previous: () => step(-1), copyToRight: () => copy('a'), copyToLeft: () => copy('b') })
  stopWatch = watch(
    () => [sideTab(0)?.doc.state?.doc, sideTab(1)?.doc.state?.doc, sideView(0), sideView(1), workspace.groups.length] as const,
    (now, before) => {
      if (workspace.groups.length < 2) return toggleGroupSync()
      // Marks change the states but not the texts: nothing to compare again then.
      if (before && now.every((value, i) => value === before[i])) return
      const switched = now[0] !== before?.[0] && now[1] !== before?.[1]
      schedule(switched ? 0 : 300)
    },
  )
  schedule(0)
}
