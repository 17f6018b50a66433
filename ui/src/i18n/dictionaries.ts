// The two dictionaries, one file per area and language (src/i18n/<language>/<area>.ts, each a default
// export of its keys). Both languages hold exactly the same keys; a test checks it.
export type Language = 'en' | 'pt-BR'
export type Dictionary = Readonly<Record<string, string>>

type AreaModule = { default: Dictionary }

function merge(areas: Record<string, AreaModule>): Dictionary {
  const all: Record<string, string> = {}
  for (const path of Object.keys(areas).sort()) Object.assign(all, areas[path].default)
  return all
}

export const dictionaries: Record<Language, Dictionary> = {
  en: merge(import.meta.glob<AreaModule>('./en/*.ts', { eager: true })),
  'pt-BR': merge(import.meta.glob<AreaModule>('./pt-BR/*.ts', { eager: true })),
}
