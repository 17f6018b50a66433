// The page's font stacks without the families the desktop shell found missing on this system.
// The web engine looks every family of a stack up again for each size and weight it draws, and a
// missing one costs it a few milliseconds each time, some thirty times before the first workbench
// is drawn; it passes over them anyway, so leaving them out draws the same text sooner.
import { absentFonts } from '../shell'

// A family name as CSS matches it: blanks folded, ASCII case folded.
const comparable = (name: string): string => name.trim().replace(/\s+/g, ' ').toLowerCase()

// The families of a font-family list as written, each with its name for comparing (quotes and
// escapes taken off).
function families(stack: string): { text: string; name: string }[] | null {
  const items: { text: string; name: string }[] = []
  let text = ''
  let name = ''
  let quote = ''
  const end = () => items.push({ text: text.trim(), name: comparable(name) })
  for (let i = 0; i < stack.length; i++) {
    const c = stack[i]
    if (c === '\\' && i + 1 < stack.length) {
      text += c + stack[i + 1]
      name += stack[++i]
    } else if (quote) {
      text += c
      if (c === quote) quote = ''
      else name += c
    } else if (c === '"' || c === "'") {
      text += c
      quote = c
    } else if (c === ',') {
      end()
      text = ''
      name = ''
    } else {
      text += c
      name += c
    }
  }
  // An unclosed quote: not a list to take apart.
  if (quote) return null
  end()
  return items.some((item) => !item.name) ? null : items
}

// The stack without the absent families; the stack as it is when nothing is absent, when it is
// not a plain list, or when nothing of it would be left.
export function withoutAbsentFonts(stack: string, absent: readonly string[]): string {
  if (!absent.length) return stack
  const items = families(stack)
  if (!items) return stack
  const gone = new Set(absent.map(comparable))
  const kept = items.filter((item) => !gone.has(item.name))
  if (!kept.length || kept.length === items.length) return stack
  return kept.map((item) => item.text).join(', ')
}

// The style sheet's stacks set again on the root without the absent families. Called before
// anything is drawn.
export function dropAbsentStackFonts(win: Window = window): void {
  const absent = absentFonts(win)
  if (!absent.length) return
  const root = win.document.documentElement
  const style = win.getComputedStyle(root)
  const ui = style.getPropertyValue('--font-ui').trim()
  const keptUi = withoutAbsentFonts(ui, absent)
  if (keptUi !== ui) root.style.setProperty('--font-ui', keptUi)
  // The code stack stands behind the settings' face (--font-code), which is not set yet: what it
  // computes to now is the sheet's own fallback, kept behind the face as before.
  if (style.getPropertyValue('--font-code').trim()) return
  const code = style.getPropertyValue('--font-rudi').trim()
  const keptCode = withoutAbsentFonts(code, absent)
  if (keptCode !== code) root.style.setProperty('--font-rudi', `var(--font-code, ${keptCode})`)
}
