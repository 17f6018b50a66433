// Colour texts of themes: what may enter style text, and the two computations that read colours
// (the line-highlight overlay and a link colour readable on the theme's surfaces).

const NAMED = new Set(
  (
    'transparent currentcolor aliceblue antiquewhite aqua aquamarine azure beige bisque black ' +
    'blanchedalmond blue blueviolet brown burlywood cadetblue chartreuse chocolate coral ' +
    'cornflowerblue cornsilk crimson cyan darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey ' +
    'darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen ' +
    'darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue dimgray ' +
    'dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold goldenrod ' +
    'gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki lavender lavenderblush ' +
    'lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen ' +
    'lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey ' +
    'lightsteelblue lightyellow lime limegreen linen magenta maroon mediumaquamarine mediumblue ' +
    'mediumorchid mediumpurple mediumseagreen mediumslateblue mediumspringgreen mediumturquoise ' +
    'mediumvioletred midnightblue mintcream mistyrose moccasin navajowhite navy oldlace olive olivedrab ' +
    'orange orangered orchid palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff ' +
    'peru pink plum powderblue purple rebeccapurple red rosybrown royalblue saddlebrown salmon ' +
    'sandybrown seagreen seashell sienna silver skyblue slateblue slategray slategrey snow springgreen ' +
    'steelblue tan teal thistle tomato turquoise violet wheat white whitesmoke yellow yellowgreen'
  ).split(' '),
)

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i
const FUNCTIONAL = /^(?:rgba?|hsla?)\(([^()]*)\)$/i
// Inside rgb()/hsl(): numbers with an optional unit, "none", and the separators; nothing else.
const ARGUMENT = /^(?:[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]?\d+)?(?:%|deg|grad|rad|turn)?|none)$/i

// A colour as a theme file may give it: a hex form, rgb()/hsl() of numbers, or a named colour.
// Anything else (a var(), a url(), text that closes the declaration) never reaches a style.
export function isCssColor(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 64) return false
  const text = value.trim()
  if (HEX.test(text)) return true
  if (NAMED.has(text.toLowerCase())) return true
  const call = FUNCTIONAL.exec(text)
  if (!call) return false
  const parts = call[1]!.split(/[\s,/]+/).filter((p) => p !== '')
  return parts.length >= 3 && parts.length <= 4 && parts.every((p) => ARGUMENT.test(p))
}

type Rgb = [number, number, number]

// The first six hexadecimal digits after an optional "#"; an alpha pair is ignored and shorter
// forms are not computed with.
export function readRgb(color: string | undefined): Rgb | null {
  const m = /^#?([0-9a-f]{6})/i.exec(color ?? '')
  if (!m) return null
  const n = parseInt(m[1]!, 16)
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255]
}

function hex(rgb: Rgb): string {
  return '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('')
}

// A translucent white or black that, laid over the background, gives about the highlight colour,
// so the active line keeps the marks drawn under it visible.
export function lineHighlightOverlay(background: string | undefined, highlight: string | undefined): string | undefined {
  const b = readRgb(background)
  const h = readRgb(highlight)
  if (!b || !h) return highlight
  const sum = (c: Rgb) => c[0] + c[1] + c[2]
  const lighter = sum(h) >= sum(b)
  let total = 0
  for (let i = 0; i < 3; i++) {
    total += lighter ? (h[i]! - b[i]!) / Math.max(1, 255 - b[i]!) : (b[i]! - h[i]!) / Math.max(1, b[i]!)
  }
  const alpha = Math.min(1, Math.max(0, total / 3))
  return `${lighter ? 'rgb(255 255 255 / ' : 'rgb(0 0 0 / '}${alpha.toFixed(3)})`
}

function luminance(rgb: Rgb): number {
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  }) as Rgb
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

export function contrastRatio(a: number, b: number): number {
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)
}

// The theme's own link colour, else the accent moved toward white (dark themes) or black (light
// ones) in twenty steps until it reaches a contrast of 7 to 1 on the raised surfaces.
export function readableLinkColor(ui: Record<string, string>, type: 'dark' | 'light'): string | undefined {
  if (ui.link) return ui.link
  const accent = ui.accent
  const accentRgb = readRgb(accent)
  const surface = readRgb(ui['bg-raised'] || ui.bg)
  if (!accentRgb || !surface) return accent
  const ground = luminance(surface)
  const target = type === 'dark' ? 255 : 0
  for (let step = 0; step <= 20; step++) {
    const moved = accentRgb.map((c) => Math.round(c + ((target - c) * step) / 20)) as Rgb
    if (contrastRatio(luminance(moved), ground) >= 7) return hex(moved)
  }
  return type === 'dark' ? '#ffffff' : '#000000'
}
