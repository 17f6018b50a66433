// The two dictionaries, one file per area and language. Both hold exactly the same keys.
import enDialog from './en/dialog'
import enError from './en/error'
import enSettings from './en/settings'
import ptDialog from './pt-BR/dialog'
import ptError from './pt-BR/error'
import ptSettings from './pt-BR/settings'

export type Language = 'en' | 'pt-BR'
export type Dictionary = Readonly<Record<string, string>>

export const dictionaries: Record<Language, Dictionary> = {
  en: { ...enDialog, ...enError, ...enSettings },
  'pt-BR': { ...ptDialog, ...ptError, ...ptSettings },
}
