// The AI chat's wire formats: the request body of each provider style (system text, the window's
// tools and the conversation with its tool calls and results) and what each streamed line adds.
// The back end adds the address, key and headers and forwards the lines.

export interface ToolCall {
  id: string
  name: string
  input: unknown
}

export interface ToolResult {
  id: string
  content: string
  error?: boolean
}

export interface ShownImage {
  src: string
  path: string | null
}

export interface ChatMessage {
  role: 'user' | 'assistant'
  text: string
  // Images an image model made for the message before, with the files they were saved to.
  images?: ShownImage[]
  // An answer that asked for tools, and the user turn that carries their results.
  calls?: ToolCall[]
  results?: ToolResult[]
}

/** A tool as the chat offers it: its name, what it does, the JSON schema of its input. */
export interface ChatTool {
  name: string
  description: string
  schema: unknown
}

export function chatPath(providerId: string): 'messages' | 'chat/completions' {
  return providerId === 'anthropic' ? 'messages' : 'chat/completions'
}

function anthropicMessage(m: ChatMessage): Record<string, unknown> {
  if (m.results?.length)
    return {
      role: 'user',
      content: m.results.map((r) => ({ type: 'tool_result', tool_use_id: r.id, content: r.content, ...(r.error ? { is_error: true } : {}) })),
    }
  if (m.calls?.length)
    return {
      role: 'assistant',
      content: [
        ...(m.text ? [{ type: 'text', text: m.text }] : []),
        ...m.calls.map((c) => ({ type: 'tool_use', id: c.id, name: c.name, input: c.input ?? {} })),
      ],
    }
  return { role: m.role, content: m.text }
}

function openAiMessages(m: ChatMessage): Record<string, unknown>[] {
  if (m.results?.length) return m.results.map((r) => ({ role: 'tool', tool_call_id: r.id, content: r.content }))
  if (m.calls?.length)
    return [{
      role: 'assistant',
      content: m.text || null,
      tool_calls: m.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.input ?? {}) } })),
    }]
  return [{ role: m.role, content: m.text }]
}

export function chatBody(
  providerId: string,
  model: string,
  messages: readonly ChatMessage[],
  system = '',
  tools: readonly ChatTool[] = [],
): Record<string, unknown> {
  if (chatPath(providerId) === 'messages') {
    const body: Record<string, unknown> = { model, max_tokens: 4096, stream: true }
    if (system) body.system = system
    if (tools.length) body.tools = tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.schema }))
    body.messages = messages.map(anthropicMessage)
    return body
  }
  const wire = [...(system ? [{ role: 'system', content: system }] : []), ...messages.flatMap(openAiMessages)]
  const body: Record<string, unknown> = { model, stream: true, stream_options: { include_usage: true }, messages: wire }
  if (tools.length)
    body.tools = tools.map((t) => ({ type: 'function', function: { name: t.name, description: t.description, parameters: t.schema } }))
  return body
}

/** The system text: what the assistant is, where the user works, and what the tools are for. */
export function chatSystem(folders: readonly string[], activeFile: string | null, withTools: boolean): string {
  const lines = ['You are the AI assistant of Uvo Rudi, a code editor. Answer the user’s questions about their code and their work in the editor, briefly and exactly.']
  lines.push(folders.length ? `Project folders open in the editor: ${folders.join(', ')}.` : 'No project folder is open in the editor.')
  if (activeFile) lines.push(`The file in front of the user: ${activeFile}.`)
  if (withTools) lines.push('The tools read what the editor shows, its tabs and the project’s files: use them instead of guessing.')
  return lines.join('\n')
}

export type LineResult = { text: string } | { error: string } | null

// The text a streamed payload adds, an error reported inside the stream, or nothing.
export function readLine(line: string): LineResult {
  const event = parseEvent(line)
  if (!event) return null
  if (event.type === 'error' || ('error' in event && !('choices' in event))) {
    const error = event.error as { message?: unknown } | string | undefined
    const message = typeof error === 'string' ? error : typeof error?.message === 'string' ? error.message : line
    return { error: message }
  }
  if (event.type === 'content_block_delta') {
    const delta = event.delta as { text?: unknown } | undefined
    return typeof delta?.text === 'string' ? { text: delta.text } : null
  }
  const choices = event.choices as Array<{ delta?: { content?: unknown }; message?: { content?: unknown } }> | undefined
  // A streamed piece, or the whole message of an answer that was not streamed.
  const content = choices?.[0]?.delta?.content ?? choices?.[0]?.message?.content
  if (typeof content === 'string') return content ? { text: content } : null
  if (event.type === 'message' && Array.isArray(event.content)) {
    const text = (event.content as Array<{ type?: unknown; text?: unknown }>)
      .filter((block) => block?.type === 'text' && typeof block.text === 'string')
      .map((block) => block.text as string)
      .join('')
    return text ? { text } : null
  }
  return null
}

function parseEvent(line: string): Record<string, unknown> | null {
  if (line === '[DONE]' || line === '') return null
  try {
    const event = JSON.parse(line) as unknown
    return typeof event === 'object' && event !== null && !Array.isArray(event) ? (event as Record<string, unknown>) : null
  } catch {
    return null
  }
}

interface PendingCall {
  id: string
  name: string
  json: string
}

/** Gathers one streamed answer: its text, the tool calls it asks for (whose input arrives in
 *  pieces in either style) and an error the stream reports. */
export class AnswerReader {
  text = ''
  error: string | null = null
  private calls = new Map<number, PendingCall>()

  /** Whether the answer gave nothing this reader understood: no text, no tool call, no error. */
  get empty(): boolean {
    return !this.text && this.error === null && this.toolCalls().length === 0
  }

  feed(line: string): LineResult {
    const read = readLine(line)
    if (read && 'text' in read) this.text += read.text
    else if (read) this.error = read.error
    const event = parseEvent(line)
    if (event) this.readCalls(event)
    return read
  }

  private readCalls(event: Record<string, unknown>): void {
    const index = typeof event.index === 'number' ? event.index : 0
    if (event.type === 'content_block_start') {
      const block = event.content_block as { type?: unknown; id?: unknown; name?: unknown } | undefined
      if (block?.type === 'tool_use')
        this.calls.set(index, { id: String(block.id ?? `call-${index}`), name: String(block.name ?? ''), json: '' })
      return
    }
    if (event.type === 'content_block_delta') {
      const delta = event.delta as { type?: unknown; partial_json?: unknown } | undefined
      const call = this.calls.get(index)
      if (call && delta?.type === 'input_json_delta' && typeof delta.partial_json === 'string') call.json += delta.partial_json
      return
    }
    // The whole message of an answer that was not streamed, in either style.
    if (event.type === 'message' && Array.isArray(event.content)) {
      ;(event.content as Array<{ type?: unknown; id?: unknown; name?: unknown; input?: unknown }>).forEach((block, at) => {
        if (block?.type === 'tool_use')
          this.calls.set(at, { id: String(block.id ?? `call-${at}`), name: String(block.name ?? ''), json: JSON.stringify(block.input ?? {}) })
      })
      return
    }
    const choices = event.choices as Array<{ delta?: { tool_calls?: unknown }; message?: { tool_calls?: unknown } }> | undefined
    const pieces = choices?.[0]?.delta?.tool_calls ?? choices?.[0]?.message?.tool_calls
    if (!Array.isArray(pieces)) return
    for (const piece of pieces as Array<{ index?: unknown; id?: unknown; function?: { name?: unknown; arguments?: unknown } }>) {
      const at = typeof piece.index === 'number' ? piece.index : 0
      const call = this.calls.get(at) ?? { id: '', name: '', json: '' }
      if (typeof piece.id === 'string' && piece.id) call.id = piece.id
      if (typeof piece.function?.name === 'string') call.name += piece.function.name
      if (typeof piece.function?.arguments === 'string') call.json += piece.function.arguments
      this.calls.set(at, call)
    }
  }

  /** The complete tool calls in their order; an input that is not JSON becomes an empty one. */
  toolCalls(): ToolCall[] {
    return [...this.calls.entries()]
      .sort(([a], [b]) => a - b)
      .filter(([, c]) => c.name)
      .map(([at, c]) => {
        let input: unknown = {}
        try {
          input = c.json.trim() ? JSON.parse(c.json) : {}
        } catch {
          input = {}
        }
        return { id: c.id || `call-${at}`, name: c.name, input }
      })
  }
}

/** Whether a refusal is about the tools the request offered (a custom provider that takes no
 *  tools), not a failure of the provider: only then is the request sent again without them. */
export function refusedForTools(error: unknown): boolean {
  const { rudi, message, detail } = (error ?? {}) as { rudi?: unknown; message?: unknown; detail?: unknown }
  if (rudi !== 'agent.api.refused') return false
  const status = Number(/^HTTP (\d{3})/.exec(typeof detail === 'string' ? detail : '')?.[1] ?? 0)
  if (status >= 500) return false
  return /\btools?\b|tool_choice|function[ _]?call/i.test(`${typeof message === 'string' ? message : ''} ${typeof detail === 'string' ? detail : ''}`)
}

/** The body of an image request: one image of the prompt, at the size set, as base64 where the
 *  model would otherwise answer with addresses. */
export function imageBody(model: string, prompt: string, size: string): Record<string, unknown> {
  const body: Record<string, unknown> = { model, prompt, n: 1 }
  if (size) body.size = size
  if (model.toLowerCase().startsWith('dall-e')) body.response_format = 'b64_json'
  return body
}

/** A generated image's file name: the local date and time and a short form of the prompt. */
export function imageName(when: Date, prompt: string): string {
  const two = (n: number) => String(n).padStart(2, '0')
  const stamp = `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}_${two(when.getHours())}-${two(when.getMinutes())}-${two(when.getSeconds())}`
  const short = prompt
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40)
    .replace(/-+$/, '')
  return short ? `${stamp}_${short}` : stamp
}

// "a b 'c d'" -> ["a", "b", "c d"]: the arguments typed for an agent tool.
export function splitArguments(text: string): string[] {
  const out: string[] = []
  const pattern = /"([^"]*)"|'([^']*)'|(\S+)/g
  for (const m of text.matchAll(pattern)) out.push(m[1] ?? m[2] ?? m[3])
  return out
}
