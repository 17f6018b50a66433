// How the window's tools are described to agents (one shape for every definition) and how their
// arguments are read (the conventions their descriptions rely on).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json }
export type Args = Record<string, unknown>

export interface WindowTool {
  name: string
  title: string
  description: string
  inputSchema: Json
  annotations: Record<string, boolean>
  run(args: Args): Promise<unknown> | unknown
}

export function objectSchema(properties: Record<string, Json>, required: string[] = []): Json {
  return { type: 'object', properties, required, additionalProperties: false }
}

export function textProp(description: string, extra: Record<string, Json> = {}): Json {
  return { type: 'string', description, ...extra }
}

export function integerProp(description: string): Json {
  return { type: 'integer', description }
}

export function booleanProp(description: string): Json {
  return { type: 'boolean', description }
}

export const readOnly = { readOnlyHint: true, openWorldHint: false }
export const changing = { readOnlyHint: false, destructiveHint: false, openWorldHint: false }
export const destructive = { readOnlyHint: false, destructiveHint: true, openWorldHint: false }

// A text counts only with a non-blank character; it is used as it is, untrimmed.
export function text(args: Args, key: string): string | null {
  const value = args[key]
  return typeof value === 'string' && value.trim() !== '' ? value : null
}

export function requiredText(args: Args, key: string): string {
  const value = text(args, key)
  if (value === null) throw new Error(`Missing "${key}".`)
  return value
}

export function integer(args: Args, key: string, fallback: number): number {
  const value = args[key]
  return typeof value === 'number' && Number.isFinite(value) ? Math.floor(value) : fallback
}

export function boolean(args: Args, key: string, fallback: boolean): boolean {
  const value = args[key]
  return typeof value === 'boolean' ? value : fallback
}

export const LONG_TEXT_KEEP = 60_000

// A long answer keeps its end, with a line that says how much was left out.
export function keepEnd(value: string, keep = LONG_TEXT_KEEP): { text: string; truncated: boolean } {
  if (value.length <= keep) return { text: value, truncated: false }
  const left = value.length - keep
  return { text: `…[${left} characters before]\n${value.slice(left)}`, truncated: true }
}
