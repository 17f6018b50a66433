// Jumps that a language server answers: go to definition (the one place, or the list of them
// when there are several) and the usages of the symbol at the caret. Each jump is recorded in
// the navigation history: the place it leaves, and the place it arrives at once it has settled.
import type { EditorView } from '@codemirror/view'
import { backend } from '../backend'
import { recordJump } from '../commands/navigation'
import { openPlaces, placeFolders, PLACE_TEXT_LIMIT, type Place } from '../commands/menus/places'
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { documentFacet } from '../editor'
import { currentEditorView, currentTab, openPath, tabWithPath } from '../workbench/model'
import { clientsFor, flushDocumentChange } from './servers'
import { definitionPlaces, pathToUri, positionOf, uriToPath, type Location } from './protocol'
import type { LanguageClient } from './client'

const ARRIVAL_QUIET_MS = 800
// A server's first answer about a project may take a while (it reads the libraries first).
const REQUEST_MS = 30_000
const READ_LIMIT = 64 * 1024 * 1024
const LINE_LIMIT = 1024 * 1024

function clientWith(view: EditorView, capability: string): LanguageClient | undefined {
  const doc = view.state.facet(documentFacet)
  return doc ? clientsFor(doc).find((candidate) => candidate.has(capability)) : undefined
}

// The request about the caret's place, after any change still waiting has gone out.
async function askAtCaret(view: EditorView, client: LanguageClient, method: string, extra: Record<string, unknown> = {}): Promise<Location[]> {
  const doc = view.state.facet(documentFacet)!
  flushDocumentChange(doc, view.state.doc.toString())
  const result = await client
    .request(method, {
      textDocument: { uri: pathToUri(doc.path as string) },
      position: positionOf(view.state.doc, view.state.selection.main.head),
      ...extra,
    }, REQUEST_MS)
    .catch(() => null)
  // In the order of the files and their lines, as servers answer in any order.
  return definitionPlaces(result)
    .filter((place) => uriToPath(place.uri) !== null)
    .sort((a, b) => (a.uri < b.uri ? -1 : a.uri > b.uri ? 1 : a.range.start.line - b.range.start.line || a.range.start.character - b.range.start.character))
}

/** Goes to a place and records the jump: where it leaves at once, where it arrives after the
 * quiet time, so the arrival is the settled caret. */
export async function jumpTo(path: string, line: number, col: number): Promise<void> {
  const from = currentTab()
  const view = currentEditorView()
  if (from && view) recordJump({ tabId: from.id, path: from.kind === 'text' ? from.doc.path ?? null : null, pos: view.state.selection.main.head }, true)
  const tab = await openPath(path, { line, col })
  if (!tab) return
  setTimeout(() => {
    const arrived = currentEditorView()
    if (currentTab()?.id === tab.id && arrived) recordJump({ tabId: tab.id, path, pos: arrived.state.selection.main.head }, true)
  }, ARRIVAL_QUIET_MS)
}

export async function lineTexts(path: string): Promise<string[]> {
  const tab = tabWithPath(path)
  if (tab?.kind === 'text' && tab.doc.loaded) return tab.doc.text().split(/\r\n|\r|\n/)
  try {
    const reply = (await backend.textOpen(path, { maxBytes: READ_LIMIT, maxLine: LINE_LIMIT, encoding: null, forceText: null })) as Record<string, unknown>
    return reply.kind === 'text' && typeof reply.text === 'string' ? reply.text.split(/\r\n|\r|\n/) : []
  } catch {
    return []
  }
}

/** The places of the server's locations, each with its line's text and its short folder. */
export async function placesOf(locations: Location[]): Promise<Place[]> {
  const paths = locations.map((location) => uriToPath(location.uri) as string)
  const texts = new Map<string, Promise<string[]>>()
  for (const path of paths) if (!texts.has(path)) texts.set(path, lineTexts(path))
  const folders = placeFolders(paths)
  return Promise.all(
    locations.map(async (location, i) => ({
      path: paths[i],
      line: location.range.start.line + 1,
      col: location.range.start.character + 1,
      text: ((await texts.get(paths[i])!)[location.range.start.line] ?? '').slice(0, PLACE_TEXT_LIMIT),
      where: folders[i],
    })),
  )
}

// The popup goes under the caret; (200, 200) when the caret is not on the screen.
function caretAnchor(view: EditorView): { x: number; y: number } {
  const coords = view.coordsAtPos(view.state.selection.main.head)
  return coords ? { x: coords.left, y: coords.bottom + 4 } : { x: 200, y: 200 }
}

async function offerPlaces(view: EditorView, title: string, locations: Location[]): Promise<void> {
  const anchor = caretAnchor(view)
  const places = await placesOf(locations)
  openPlaces({ ...anchor, title, places, choose: (place) => void jumpTo(place.path, place.line, place.col) })
}

/** Goes to the definition of the symbol at the caret; several definitions are offered as a list. */
export async function gotoDefinition(view: EditorView): Promise<void> {
  const client = clientWith(view, 'definitionProvider')
  if (!client) {
    showToast(translate('lsp.noServer'))
    return
  }
  const places = await askAtCaret(view, client, 'textDocument/definition')
  if (!places.length) {
    showToast(translate('lsp.noDefinition'))
    return
  }
  if (places.length > 1) return offerPlaces(view, translate('lsp.definitions'), places)
  const [place] = places
  await jumpTo(uriToPath(place.uri) as string, place.range.start.line + 1, place.range.start.character + 1)
}

/** Lists the usages of the symbol at the caret (its declaration among them). */
export async function findUsages(view: EditorView): Promise<void> {
  const client = clientWith(view, 'referencesProvider')
  if (!client) {
    showToast(translate('lsp.noServer'))
    return
  }
  const places = await askAtCaret(view, client, 'textDocument/references', { context: { includeDeclaration: true } })
  if (!places.length) {
    showToast(translate('lsp.noUsages'))
    return
  }
  await offerPlaces(view, translate('lsp.usages'), places)
}
