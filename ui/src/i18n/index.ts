// Interface texts: every sentence the interface shows is looked up by key in the dictionary of
// the interface language, with its {placeholders} filled.
import { dictionaries, type Dictionary, type Language } from './dictionaries'

export type { Language } from './dictionaries'
export type Values = Record<string, unknown>

// English when the system's language tag starts with "en", Brazilian Portuguese for any other
// language. No language chosen (the C and POSIX locales, named so by some engines) is English.
export function chooseLanguage(tag: string | undefined | null): Language {
  const lower = (tag ?? '').toLowerCase()
  if (lower === '' || lower === 'c' || lower.startsWith('c.') || lower.startsWith('c-') || lower === 'posix') return 'en'
  return lower.startsWith('en') ? 'en' : 'pt-BR'
}

// The desktop shell reads the user's choice from the environment and hands it to the page (empty
// when none is chosen); a browser names its own.
export function systemLanguageTag(win: { __UVO_SHELL__?: { language?: unknown }; navigator?: { language?: string } } | undefined): string {
  const told = win?.__UVO_SHELL__?.language
  if (typeof told === 'string') return told
  return win?.navigator?.language ?? ''
}

export const uiLanguage: Language = chooseLanguage(systemLanguageTag(typeof window === 'undefined' ? undefined : window))

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g

export function fill(text: string, values?: Values): string {
  return text.replace(PLACEHOLDER, (_, name: string) => {
    const v = values?.[name]
    return v === undefined || v === null ? '' : String(v)
  })
}

export interface Translator {
  language: Language
  translate(key: string, values?: Values): string
  translateOr(key: string, fallback: string, values?: Values): string
  plural(count: number, oneKey: string, otherKey: string, values?: Values): string
  errorText(failure: unknown): string
  formatNumber(n: number): string
}

export function createTranslator(language: Language, dictionary: Dictionary = dictionaries[language]): Translator {
  // Made at the first number: the engine's first number format loads its locale data, a good part
  // of the page's start if it were made with the module.
  // Whole numbers under a thousand read the same in both languages, without a separator.
  let format: Intl.NumberFormat | null = null
  const numbers = {
    format: (n: number) =>
      Number.isInteger(n) && Math.abs(n) < 1000 && !Object.is(n, -0) ? String(n) : (format ??= new Intl.NumberFormat(language)).format(n),
  }
  const translate = (key: string, values?: Values) => fill(dictionary[key] ?? key, values)
  return {
    language,
    translate,
    translateOr: (key, fallback, values) => (key in dictionary ? fill(dictionary[key], values) : fallback),
    plural: (count, oneKey, otherKey, values) =>
      translate(count === 1 ? oneKey : otherKey, { ...values, count: numbers.format(count) }),
    errorText(failure) {
      if (typeof failure === 'object' && failure !== null && 'rudi' in failure) {
        const record = failure as { rudi?: unknown; message?: unknown; detail?: unknown }
        const key = 'error.' + String(record.rudi)
        if (key in dictionary) {
          const detail = record.detail === undefined || record.detail === null ? '' : String(record.detail)
          return dictionary[key].replace(/\{detail\}/g, () => detail)
        }
        if (typeof record.message === 'string' && record.message) return record.message
        return String(record.rudi)
      }
      if (failure instanceof Error) return failure.message
      return String(failure)
    },
    formatNumber: (n) => numbers.format(n),
  }
}

const current = createTranslator(uiLanguage)
export const translate = current.translate
export const translateOr = current.translateOr
export const plural = current.plural
export const errorText = current.errorText
export const formatNumber = current.formatNumber
