// The three beautifiers the formatter calls; the package ships no types of its own.
declare module 'js-beautify' {
  type Options = Record<string, unknown>
  export function js(text: string, options?: Options): string
  export function css(text: string, options?: Options): string
  export function html(text: string, options?: Options): string
}
