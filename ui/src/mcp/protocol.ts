// The window's side of the agent protocol: every "agent-request" the back end sends is answered
// through agent_reply with {ok} or {error}. The internal requests ("__catalog", "__rect",
// "__painted", "__approve") serve the MCP server; every other name runs the window's own tool.
import type { WindowTool } from './schema'

export type Answer = { ok: unknown } | { error: string }

export interface PermissionAnswer {
  behavior: 'allow' | 'deny'
  updatedInput?: unknown
  message?: string
}

export interface ProtocolDeps {
  tools: readonly WindowTool[]
  // Asks the user whether the tool may run with this input.
  requestPermission(toolName: string, input: unknown): Promise<PermissionAnswer>
  rect(area: string): Promise<unknown>
  painted(expect: unknown): Promise<unknown>
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The definitions as agents see them: the table without its run operations.
export function catalogOf(tools: readonly WindowTool[]): unknown[] {
  return tools.map(({ name, title, description, inputSchema, annotations }) => ({ name, title, description, inputSchema, annotations }))
}

function withoutInternal(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([key]) => !key.startsWith('_')))
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message
  if (typeof failure === 'string') return failure
  if (isObject(failure) && typeof failure.message === 'string') return failure.message
  return String(failure)
}

export async function answerRequest(tool: string, rawArgs: unknown, deps: ProtocolDeps): Promise<Answer> {
  const args = rawArgs === undefined || rawArgs === null ? {} : rawArgs
  try {
    switch (tool) {
      case '__catalog':
        return { ok: catalogOf(deps.tools) }
      case '__rect':
        return { ok: await deps.rect(isObject(args) && typeof args.area === 'string' ? args.area : '') }
      case '__painted':
        return { ok: await deps.painted(isObject(args) ? (args.expect ?? null) : null) }
      case '__approve': {
        const a = isObject(args) ? args : {}
        return { ok: await deps.requestPermission(typeof a.tool_name === 'string' ? a.tool_name : '', a.input ?? {}) }
      }
    }
    const entry = deps.tools.find((t) => t.name === tool)
    if (!entry) return { error: `Unknown tool "${tool}".` }
    const record = isObject(args) ? args : {}
    if (record._ask) {
      const answer = await deps.requestPermission(`mcp__uvo-rudi__${tool}`, withoutInternal(record))
      if (answer.behavior !== 'allow') return { error: answer.message ?? '' }
    }
    return { ok: await entry.run(record) }
  } catch (failure) {
    return { error: failureText(failure) }
  }
}
