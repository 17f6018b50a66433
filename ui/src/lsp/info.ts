// What a language server tells about the caret's place, shown in a tooltip at the caret: the
// quick documentation (hover) and the parameter info (signature help). The tooltip goes when
// the text or the caret moves, or on Escape.
import { StateEffect, StateField, type Extension } from '@codemirror/state'
import { EditorView, showTooltip, type Tooltip } from '@codemirror/view'
import { showToast } from '../dialogs/toasts'
import { translate } from '../i18n'
import { documentFacet } from '../editor'
import { clientsFor, flushDocumentChange } from './servers'
import { pathToUri, positionOf } from './protocol'
import type { LanguageClient } from './client'

const REQUEST_MS = 15_000

export interface InfoTip {
  pos: number
  kind: 'doc' | 'params'
  text: string
  // The active parameter's span within `text`, drawn in bold.
  active?: [number, number]
}

const setInfo = StateEffect.define<InfoTip | null>()

function tooltipOf(tip: InfoTip): Tooltip {
  return {
    pos: tip.pos,
    above: tip.kind === 'params',
    create: () => {
      const dom = document.createElement('div')
      dom.className = `cm-lsp-info cm-lsp-info--${tip.kind}`
      dom.dataset.test = tip.kind === 'doc' ? 'quick-doc' : 'parameter-info'
      if (tip.active) {
        const [from, to] = tip.active
        const strong = document.createElement('b')
        strong.textContent = tip.text.slice(from, to)
        dom.append(tip.text.slice(0, from), strong, tip.text.slice(to))
      } else dom.textContent = tip.text
      return { dom }
    },
  }
}

const infoField = StateField.define<InfoTip | null>({
  create: () => null,
  update(value, tr) {
    for (const effect of tr.effects) if (effect.is(setInfo)) return effect.value
    return value && (tr.docChanged || tr.selection) ? null : value
  },
  provide: (field) => showTooltip.from(field, (tip) => (tip ? tooltipOf(tip) : null)),
})

const infoStyle = EditorView.baseTheme({
  '.cm-tooltip .cm-lsp-info': {
    maxWidth: '640px',
    maxHeight: '320px',
    overflow: 'auto',
    padding: '4px 8px',
    whiteSpace: 'pre-wrap',
    fontFamily: 'var(--font-mono, monospace)',
    fontSize: '12px',
  },
})

export const infoTooltips: Extension = [
  infoField,
  infoStyle,
  EditorView.domEventHandlers({
    keydown(event, view) {
      if (event.key !== 'Escape' || !view.state.field(infoField, false)) return false
      view.dispatch({ effects: setInfo.of(null) })
      return true
    },
  }),
]

/** The text of a hover answer: MarkupContent, a MarkedString or a list of them; markdown code
 * fences are dropped, their code kept. */
export function hoverText(result: unknown): string {
  const contents = (result as { contents?: unknown } | null)?.contents
  const parts = Array.isArray(contents) ? contents : contents === undefined || contents === null ? [] : [contents]
  const texts = parts.map((part) => {
    if (typeof part === 'string') return part
    if (part && typeof part === 'object' && typeof (part as { value?: unknown }).value === 'string') {
      const value = (part as { value: string }).value
      return (part as { kind?: unknown }).kind === 'plaintext' ? value : value.replace(/^```[^\n]*\n?/gm, '')
    }
    return ''
  })
  return texts.map((text) => text.trim()).filter(Boolean).join('\n\n')
}

/** The active signature of a signature-help answer with its active parameter's span. */
export function signatureText(result: unknown): { text: string; active?: [number, number] } | null {
  const help = result as { signatures?: unknown; activeSignature?: unknown; activeParameter?: unknown } | null
  if (!help || !Array.isArray(help.signatures) || !help.signatures.length) return null
  const index = typeof help.activeSignature === 'number' && help.activeSignature < help.signatures.length ? help.activeSignature : 0
  const signature = help.signatures[index] as { label?: unknown; parameters?: unknown; activeParameter?: unknown }
  if (typeof signature?.label !== 'string') return null
  const text = signature.label
  const which = typeof signature.activeParameter === 'number' ? signature.activeParameter : help.activeParameter
  const parameters = Array.isArray(signature.parameters) ? signature.parameters : []
  const parameter = typeof which === 'number' ? (parameters[which] as { label?: unknown } | undefined) : undefined
  const label = parameter?.label
  if (Array.isArray(label) && typeof label[0] === 'number' && typeof label[1] === 'number' && label[0] <= label[1] && label[1] <= text.length)
    return { text, active: [label[0], label[1]] }
  if (typeof label === 'string' && label) {
    const at = text.indexOf(label, Math.max(0, text.indexOf('(')))
    if (at >= 0) return { text, active: [at, at + label.length] }
  }
  return { text }
}

function clientWith(view: EditorView, capability: string): LanguageClient | undefined {
  const doc = view.state.facet(documentFacet)
  return doc ? clientsFor(doc).find((candidate) => candidate.has(capability)) : undefined
}

async function askAbout(view: EditorView, capability: string, method: string): Promise<{ result: unknown; pos: number } | null> {
  const client = clientWith(view, capability)
  const doc = view.state.facet(documentFacet)
  if (!client || !doc?.path) {
    showToast(translate('lsp.noServer'))
    return null
  }
  flushDocumentChange(doc, view.state.doc.toString())
  const pos = view.state.selection.main.head
  const result = await client
    .request(method, { textDocument: { uri: pathToUri(doc.path) }, position: positionOf(view.state.doc, pos) }, REQUEST_MS)
    .catch(() => null)
  // The caret moved or the text changed meanwhile: the answer is about another place.
  if (view.state.selection.main.head !== pos) return null
  return { result, pos }
}

/** Shows the server's documentation of the symbol at the caret. */
export async function quickDocumentation(view: EditorView): Promise<void> {
  const answer = await askAbout(view, 'hoverProvider', 'textDocument/hover')
  if (!answer) return
  const text = hoverText(answer.result)
  if (!text) {
    showToast(translate('lsp.noDocumentation'))
    return
  }
  view.dispatch({ effects: setInfo.of({ pos: answer.pos, kind: 'doc', text }) })
}

/** Shows the parameters of the call the caret stands in, the current one marked. */
export async function parameterInfo(view: EditorView): Promise<void> {
  const answer = await askAbout(view, 'signatureHelpProvider', 'textDocument/signatureHelp')
  if (!answer) return
  const signature = signatureText(answer.result)
  if (!signature) {
    showToast(translate('lsp.noSignature'))
    return
  }
  view.dispatch({ effects: setInfo.of({ pos: answer.pos, kind: 'params', ...signature }) })
}
