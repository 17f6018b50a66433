// The two dictionaries, one file per area and language. Both hold exactly the same keys.
import enError from './en/error'
import enSettings from './en/settings'
import ptError from './pt-BR/error'
import ptSettings from './pt-BR/settings'

export type Language = 'en' | 'pt-BR'
export type Dictionary = Readonly<Record<string, string>>

export const dictionaries: Record<Language, Dictionary> = {
  en: { ...enError, ...enSettings },
  'pt-BR': { ...ptError, ...ptSettings },
}
