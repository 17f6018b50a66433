// Which icon a file gets: by its extension (compared in small letters: "PHOTO.JPG" is an image),
// else by the editor's language; code gets its short type (at most four letters) on a page.
export type FileGlyph = 'image' | 'archive' | 'data' | 'script' | 'text' | 'code'

const BY_EXTENSION: Record<string, FileGlyph> = {}
const put = (glyph: FileGlyph, list: string) => list.split(' ').forEach((ext) => (BY_EXTENSION[ext] = glyph))
put('image', 'png jpg jpeg gif svg webp bmp ico avif tif tiff')
put('archive', 'zip gz tgz tar bz2 xz 7z rar zst jar phar')
put('data', 'json jsonc json5 yaml yml toml xml csv tsv ini neon lock')
put('script', 'sh bash zsh fish bat cmd ps1')
put('text', 'txt md markdown log rst text')

// Languages of the editor whose files are text rather than code.
const TEXT_LANGUAGES = new Set(['plaintext', 'markdown', 'text', ''])

export function fileKind(name: string, language: string | null): { glyph: FileGlyph; label: string | null } {
  const dot = name.lastIndexOf('.')
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
  const known = BY_EXTENSION[ext]
  if (known) return { glyph: known, label: null }
  if (ext) return { glyph: 'code', label: ext.slice(0, 4).toUpperCase() }
  if (language && !TEXT_LANGUAGES.has(language.toLowerCase())) return { glyph: 'code', label: null }
  return { glyph: 'text', label: null }
}
