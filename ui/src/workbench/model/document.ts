// Text documents: the record of an open text and its operations on the editor state.
import { EditorSelection, EditorState, type ChangeSet, type Extension } from '@codemirror/state'
import { EditorView } from '@codemirror/view'
import { markRaw, reactive, toRaw } from 'vue'
import { settingsStore } from '../../settings'
import type { JsonObject } from '../../settings/jsonc'
import {
  baseExtensions,
  bookmarkPositions,
  detectIndentation,
  documentFacet,
  initialCompartments,
  loadLanguageExtension,
  reconfigureCompartments,
  setBookmarks,
} from './editor-link'
import { deliverEditorUpdate, trackDocumentChanges } from './hooks'
import type { DocFormat, Fingerprint, LineEnding, RemoteRef, TextDocument } from './types'
import { editorConfigVersion, groupViews } from './workspace'

export interface DocumentInit {
  path?: string | null
  remote?: RemoteRef | null
  name: string
  encoding?: string | null
  bom?: boolean
  lineEnding?: LineEnding | null
  fingerprint?: Fingerprint | null
  readonly?: boolean
  lossy?: boolean
  language?: string
  loaded?: boolean
}

function settingsOf(language: string): JsonObject {
  return settingsStore.settingsFor(language)
}

// The format a text gets: its own indentation when detection is on and finds one, else the
// settings of its language.
export function formatOfText(text: string, language: string, base: Pick<DocFormat, 'readonly' | 'infoColumns' | 'wrap'>): DocFormat {
  const s = settingsOf(language)
  const detected = s.detect_indentation !== false ? detectIndentation(text) : null
  const tabSize = typeof s.tab_size === 'number' && s.tab_size > 0 ? s.tab_size : 4
  return {
    useTabs: detected ? detected.useTabs : s.translate_tabs_to_spaces === false,
    indentSize: detected && !detected.useTabs ? detected.size : tabSize,
    readonly: base.readonly,
    infoColumns: base.infoColumns,
    wrap: base.wrap,
  }
}

// A PHP file that is all code (no "?>" and "<?php" near the start) takes the pure-code variant.
// The text is asked for only then: joining a large document into one string costs a lot.
export function languageVariant(language: string, text: string | (() => string)): string | null {
  if (language !== 'php') return null
  if (typeof text === 'function') text = text()
  const start = text.slice(0, 200)
  return start.includes('<?php') && !text.includes('?>') ? 'pure' : null
}

export function createTextDocument(init: DocumentInit, text = ''): TextDocument {
  const infoColumns = settingsStore.settings.info_columns !== false
  const language = init.language ?? 'plaintext'
  const record: TextDocument = {
    path: init.path ?? null,
    remote: init.remote ?? null,
    name: init.name,
    encoding: init.encoding ?? 'utf-8',
    bom: init.bom ?? false,
    lineEnding: init.lineEnding ?? 'lf',
    fingerprint: init.fingerprint ?? null,
    readonly: init.readonly ?? false,
    lossy: init.lossy ?? false,
    language,
    languageExt: markRaw([]) as Extension,
    format: { useTabs: false, indentSize: 4, readonly: init.readonly ?? false, infoColumns, wrap: null },
    formatDirty: false,
    state: null,
    saved: text,
    loaded: false,
    missing: false,
    config: -1,
    scrollTop: 0,
    scrollLeft: 0,
    infoColumns,
    wrap: null,
    snapshotNeeded: false,
    keptSelection: null,
    keptBookmarks: [],

    text(): string {
      return doc.state ? doc.state.doc.toString() : doc.saved
    },
    firstLine(): string {
      if (!doc.state) return doc.saved.split('\n', 1)[0]
      return doc.state.doc.line(1).text
    },
    dirty(): boolean {
      return doc.formatDirty || (doc.state !== null && !doc.state.doc.eq(savedDocOf(doc)))
    },
    formatOf(forText: string): DocFormat {
      return formatOfText(forText, doc.language, { readonly: doc.readonly, infoColumns: doc.infoColumns, wrap: doc.wrap })
    },
    extensions(): Extension[] {
      return [
        baseExtensions(),
        initialCompartments(settingsOf(doc.language), doc.format, doc.languageExt),
        EditorView.updateListener.of((update) => deliverEditorUpdate(update)),
        documentFacet.of(doc),
      ]
    },
    async loadLanguage(view?: EditorView | null): Promise<void> {
      const language = doc.language
      const ext = await loadLanguageExtension(language, languageVariant(language, () => doc.text()))
      // A language chosen while this one loaded wins.
      if (doc.language !== language) return
      doc.languageExt = markRaw(ext as object) as Extension
      doc.reconfigure(view)
    },
    reconfigure(view?: EditorView | null): void {
      const effects = reconfigureCompartments(settingsOf(doc.language), doc.format, doc.languageExt)
      // A pane may have started showing the state meanwhile: changing only the stored state
      // would part it from the view, whose next update would then undo the change.
      const shownIn = view && view.state === doc.state ? view : [...groupViews.values()].find((v) => v.state === doc.state)
      if (shownIn && doc.state) {
        view = shownIn
        view.dispatch({ effects })
        doc.state = markRaw(view.state)
      } else if (doc.state) {
        doc.state = markRaw(doc.state.update({ effects }).state)
      }
      doc.config = editorConfigVersion.value
    },
    async setLanguage(id: string, view?: EditorView | null): Promise<void> {
      doc.language = id
      await doc.loadLanguage(view)
    },
    track(changes: ChangeSet): void {
      trackDocumentChanges(doc, changes)
    },
    unload(): void {
      if (!doc.state) return
      doc.keptSelection = markRaw(doc.state.selection)
      doc.keptBookmarks = bookmarkPositions(doc.state)
      doc.state = null
      doc.loaded = false
    },
    load(content: string): void {
      doc.format = doc.formatOf(content)
      let state = EditorState.create({ doc: content, extensions: doc.extensions() })
      const kept = doc.keptSelection
      const effects = doc.keptBookmarks.length ? setBookmarks(doc.keptBookmarks) : []
      if (kept && kept.ranges.every((r) => r.to <= content.length)) {
        state = state.update({ selection: EditorSelection.create(kept.ranges, kept.mainIndex), effects }).state
      } else if (effects.length) {
        state = state.update({ effects }).state
      }
      doc.state = markRaw(state)
      doc.loaded = true
      doc.config = editorConfigVersion.value
    },
  }
  // Declared type kept: the editor types would otherwise be unwrapped deeply.
  const doc = reactive(record as object) as TextDocument
  if (init.loaded !== false) doc.load(text)
  return doc
}

// The typing path: the state a view already shows is stored at once, for every reader, but Vue is
// told only by `publishState`, after the frame that shows the key, so that the watchers of the
// state (a comparison, the structure tool) stay out of the key's way and a burst of keys tells them
// once. The state Vue last saw is kept meanwhile.
const unpublished = new WeakMap<object, EditorState | null>()

export function storeStateQuietly(doc: TextDocument, state: EditorState): void {
  const raw = toRaw(doc) as TextDocument
  if (!unpublished.has(raw)) unpublished.set(raw, raw.state)
  raw.state = markRaw(state)
}

export function publishState(doc: TextDocument): void {
  const raw = toRaw(doc) as TextDocument
  if (!unpublished.has(raw)) return
  const seen = unpublished.get(raw) ?? null
  unpublished.delete(raw)
  const latest = raw.state
  if (latest === seen) return
  // Vue compares with the stored value: the one it saw goes back for the moment of the write.
  raw.state = seen
  doc.state = latest
}

// The saved text as an editor document, built once per saved text so the dirty test compares
// trees instead of building strings.
const savedDocs = new WeakMap<object, { text: string; doc: EditorState['doc'] }>()
function savedDocOf(doc: TextDocument): EditorState['doc'] {
  const raw = doc as unknown as object
  const cached = savedDocs.get(raw)
  if (cached && cached.text === doc.saved) return cached.doc
  const built = EditorState.create({ doc: doc.saved }).doc
  savedDocs.set(raw, { text: doc.saved, doc: built })
  return built
}
