// The find bar at the top of an editor: search and replace fields, the three toggles and a live
// count of the matches, over the library's search query.
import type { EditorState } from '@codemirror/state'
import { EditorView, type Panel, type ViewUpdate } from '@codemirror/view'
import {
  closeSearchPanel,
  findNext,
  findPrevious,
  getSearchQuery,
  openSearchPanel,
  replaceAll,
  replaceNext,
  SearchQuery,
  selectMatches,
  selectNextOccurrence,
  SearchCursor,
  setSearchQuery,
} from '@codemirror/search'
import { showToast } from '../dialogs/toasts'
import { formatNumber, translate } from '../i18n'

export const COUNT_LIMIT = 10000
export const COUNT_DELAY_MS = 40
// The library's select-all commands leave the selection as it is past this many matches.
export const SELECT_LIMIT = 1000

interface BarControls {
  showReplace(show: boolean): void
  focus(): void
}

const bars = new WeakMap<EditorView, BarControls>()

export type MatchCount = { kind: 'empty' } | { kind: 'invalid' } | { kind: 'none' } | { kind: 'some'; current: number | null; total: number; more: boolean }

// The matches of a query walked from the start, stopping after the limit; `current` is the
// 1-based number of the match that covers the main selection exactly.
export function countMatches(state: EditorState, query: SearchQuery, limit = COUNT_LIMIT): MatchCount {
  if (!query.search) return { kind: 'empty' }
  if (!query.valid) return { kind: 'invalid' }
  const { from, to } = state.selection.main
  const cursor = query.getCursor(state) as Iterator<{ from: number; to: number }>
  let total = 0
  let current: number | null = null
  for (let next = cursor.next(); !next.done; next = cursor.next()) {
    total++
    if (next.value.from === from && next.value.to === to) current = total
    if (total >= limit) return { kind: 'some', current, total, more: !cursor.next().done }
  }
  return total === 0 ? { kind: 'none' } : { kind: 'some', current, total, more: false }
}

// When a select-all did nothing because the matches pass the library's limit, the user is told
// the limit and how to go on; true when that was the reason.
export function sayWhenPastSelectLimit(count: number): boolean {
  if (count <= SELECT_LIMIT) return false
  showToast(translate('find.pastSelectLimit', { limit: formatNumber(SELECT_LIMIT) }), 'warning', { timeout: 8000, key: 'find.pastSelectLimit' })
  return true
}

// The occurrences of the selected text, counted as the library's select-all counts them (exact
// text, case kept), stopping past the limit.
export function selectionOccurrences(state: EditorState): number {
  const { main } = state.selection
  if (main.empty || state.selection.ranges.length > 1) return 0
  const cursor = new SearchCursor(state.doc, state.sliceDoc(main.from, main.to))
  let count = 0
  while (count <= SELECT_LIMIT && !cursor.next().done) count++
  return count
}

export function countText(count: MatchCount): string {
  switch (count.kind) {
    case 'empty':
      return ''
    case 'invalid':
      return translate('find.invalid')
    case 'none':
      return translate('find.none')
    default:
      return `${count.current ?? '?'}/${count.total}${count.more ? '+' : ''}`
  }
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, attrs: Record<string, string> = {}): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag)
  node.className = className
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, value)
  return node
}

export function createFindBar(view: EditorView): Panel {
  const dom = element('div', 'find-bar')
  const row = element('div', 'find-bar__row')
  const replaceRow = element('div', 'find-bar__row find-bar__row--replace')
  replaceRow.hidden = true
  const field = (key: string) =>
    element('input', 'find-bar__input', { type: 'text', spellcheck: 'false', 'aria-label': translate(key), placeholder: translate(key) })
  const search = field('find.search')
  search.setAttribute('main-field', 'true')
  const replace = field('find.replaceWith')
  const toggle = (text: string, key: string) => {
    const button = element('button', 'find-bar__toggle', { type: 'button', title: translate(key), 'aria-label': translate(key) })
    button.textContent = text
    return button
  }
  const caseToggle = toggle('Cc', 'find.case')
  const wordToggle = toggle('W', 'find.word')
  const regexToggle = toggle('.*', 'find.regex')
  const counter = element('span', 'find-bar__count', { 'aria-live': 'polite' })
  const button = (text: string, key: string, extra = '') => {
    const b = element('button', `find-bar__button${extra}`, { type: 'button', title: translate(key), 'aria-label': translate(key) })
    b.textContent = text
    return b
  }
  const previous = button('↑', 'find.previous')
  const next = button('↓', 'find.next')
  const all = button(translate('find.selectAll'), 'find.selectAllHint')
  const close = button('×', 'dialog.close', ' find-bar__close')
  const replaceOne = button(translate('find.replace'), 'find.replace')
  const replaceEvery = button(translate('find.replaceAll'), 'find.replaceAll')
  row.append(search, caseToggle, wordToggle, regexToggle, counter, previous, next, all, close)
  replaceRow.append(replace, replaceOne, replaceEvery)
  dom.append(row, replaceRow)

  let last = getSearchQuery(view.state)
  let timer: ReturnType<typeof setTimeout> | undefined

  const isOn = (b: HTMLElement) => b.classList.contains('is-on')
  function show(query: SearchQuery): void {
    search.value = query.search
    replace.value = query.replace
    caseToggle.classList.toggle('is-on', query.caseSensitive)
    wordToggle.classList.toggle('is-on', query.wholeWord)
    regexToggle.classList.toggle('is-on', query.regexp)
  }
  function commit(): void {
    const query = new SearchQuery({
      search: search.value,
      caseSensitive: isOn(caseToggle),
      wholeWord: isOn(wordToggle),
      regexp: isOn(regexToggle),
      replace: replace.value,
    })
    if (query.eq(last)) return
    last = query
    view.dispatch({ effects: setSearchQuery.of(query) })
  }
  function recount(): void {
    const count = countMatches(view.state, getSearchQuery(view.state))
    counter.textContent = countText(count)
    dom.classList.toggle('find-bar--none', count.kind === 'invalid' || count.kind === 'none')
  }
  function scheduleCount(): void {
    clearTimeout(timer)
    timer = setTimeout(recount, COUNT_DELAY_MS)
  }
  const backToEditor = () => view.focus()
  const flip = (b: HTMLElement) => {
    b.classList.toggle('is-on')
    commit()
  }
  const selectAll = () => {
    const query = getSearchQuery(view.state)
    if (!selectMatches(view) && query.valid) {
      const count = countMatches(view.state, query, SELECT_LIMIT + 1)
      if (count.kind === 'some') sayWhenPastSelectLimit(count.total)
    }
    backToEditor()
  }
  const closeBar = () => {
    closeSearchPanel(view)
    backToEditor()
  }

  show(last)
  search.addEventListener('input', () => {
    commit()
    if (!search.value) return
    // The library's step selects the whole field, so the next key typed would replace it.
    const { selectionStart, selectionEnd, selectionDirection } = search
    findNext(view)
    search.setSelectionRange(selectionStart, selectionEnd, selectionDirection ?? undefined)
  })
  replace.addEventListener('input', commit)
  caseToggle.addEventListener('click', () => flip(caseToggle))
  wordToggle.addEventListener('click', () => flip(wordToggle))
  regexToggle.addEventListener('click', () => flip(regexToggle))
  previous.addEventListener('click', () => findPrevious(view))
  next.addEventListener('click', () => findNext(view))
  all.addEventListener('click', selectAll)
  close.addEventListener('click', closeBar)
  replaceOne.addEventListener('click', () => replaceNext(view))
  replaceEvery.addEventListener('click', () => replaceAll(view))

  const onKey = (inReplace: boolean) => (e: KeyboardEvent) => {
    let handled = true
    const plainAlt = e.altKey && !e.ctrlKey && !e.metaKey
    if (plainAlt && e.code === 'KeyC') flip(caseToggle)
    else if (plainAlt && e.code === 'KeyW') flip(wordToggle)
    else if (plainAlt && e.code === 'KeyX') flip(regexToggle)
    else if (e.key === 'Enter' && e.altKey) selectAll()
    else if (e.key === 'Enter' && inReplace) (e.ctrlKey || e.metaKey ? replaceAll : replaceNext)(view)
    else if (e.key === 'Enter') (e.shiftKey ? findPrevious : findNext)(view)
    else if (e.key === 'Escape') closeBar()
    else handled = false
    if (handled) {
      e.preventDefault()
      e.stopPropagation()
    }
  }
  search.addEventListener('keydown', onKey(false))
  replace.addEventListener('keydown', onKey(true))

  const controls: BarControls = {
    showReplace(flag) {
      if (flag) replaceRow.hidden = false
    },
    focus() {
      search.focus()
      search.select()
    },
  }

  return {
    dom,
    top: true,
    mount() {
      bars.set(view, controls)
      controls.focus()
      scheduleCount()
    },
    update(update: ViewUpdate) {
      const query = getSearchQuery(update.state)
      if (!query.eq(last)) {
        last = query
        show(query)
      }
      if (update.docChanged || update.selectionSet || update.transactions.some((tr) => tr.effects.some((e) => e.is(setSearchQuery))))
        scheduleCount()
    },
    destroy() {
      clearTimeout(timer)
      if (bars.get(view) === controls) bars.delete(view)
    },
  }
}

export function openFindBar(view: EditorView, withReplace: boolean): boolean {
  openSearchPanel(view)
  const bar = bars.get(view)
  bar?.showReplace(withReplace)
  bar?.focus()
  return true
}

export const openFind = (view: EditorView) => openFindBar(view, false)
export const openFindReplace = (view: EditorView) => openFindBar(view, true)
export const findWordAtCaret = (view: EditorView) => {
  selectNextOccurrence(view)
  return findNext(view)
}

export const findBarStyle = EditorView.theme({
  '.cm-panels-top': { borderBottom: '1px solid var(--ui-border)' },
  '.find-bar': {
    padding: '5px 8px',
    background: 'var(--ui-bg-raised)',
    fontFamily: 'var(--font-ui)',
    fontSize: '13px',
    display: 'flex',
    flexDirection: 'column',
    gap: '4px',
  },
  '.find-bar__row': { display: 'flex', alignItems: 'center', gap: '4px' },
  '.find-bar__row[hidden]': { display: 'none' },
  '.find-bar__input': {
    width: 'min(420px, 45%)',
    height: '26px',
    padding: '0 8px',
    border: '1px solid var(--ui-border)',
    borderRadius: '5px',
    background: 'var(--ui-bg)',
    color: 'var(--ui-text)',
    outline: 'none',
  },
  '.find-bar__input:focus': { borderColor: 'var(--ui-accent)' },
  '.find-bar--none .find-bar__row:first-child .find-bar__input': { borderColor: 'var(--ui-danger)' },
  '.find-bar--none .find-bar__count': { color: 'var(--ui-danger)' },
  '.find-bar__toggle, .find-bar__button': {
    height: '24px',
    minWidth: '26px',
    padding: '0 6px',
    borderRadius: '4px',
    border: '1px solid transparent',
    background: 'transparent',
    color: 'var(--ui-text-muted)',
    cursor: 'pointer',
  },
  '.find-bar__toggle:hover, .find-bar__button:hover': { background: 'var(--ui-bg-hover)', color: 'var(--ui-text)' },
  '.find-bar__toggle.is-on': { borderColor: 'var(--ui-accent)', color: 'var(--ui-text)', background: 'var(--ui-bg-selected)' },
  '.find-bar__count': { minWidth: '70px', fontSize: '12px', color: 'var(--ui-text-muted)' },
  '.find-bar__close': { marginLeft: 'auto', fontSize: '16px' },
})
