// The AI chat's wire formats: the request body of each provider style and the text carried by
// each streamed line. The back end adds the address, key and headers and forwards the lines.

export interface ChatMessage {
  role: 'user' | 'assistant'
  text: string
}

export function chatPath(providerId: string): 'messages' | 'chat/completions' {
  return providerId === 'anthropic' ? 'messages' : 'chat/completions'
}

export function chatBody(providerId: string, model: string, messages: readonly ChatMessage[]): Record<string, unknown> {
  const wire = messages.map((m) => ({ role: m.role, content: m.text }))
  if (chatPath(providerId) === 'messages') return { model, max_tokens: 4096, stream: true, messages: wire }
  return { model, stream: true, stream_options: { include_usage: true }, messages: wire }
}

export type LineResult = { text: string } | { error: string } | null

// The text a streamed payload adds, an error reported inside the stream, or nothing.
export function readLine(line: string): LineResult {
  if (line === '[DONE]' || line === '') return null
  let event: unknown
  try {
    event = JSON.parse(line)
  } catch {
    return null
  }
  if (typeof event !== 'object' || event === null) return null
  const e = event as Record<string, unknown>
  if (e.type === 'error' || ('error' in e && !('choices' in e))) {
    const error = e.error as { message?: unknown } | string | undefined
    const message = typeof error === 'string' ? error : typeof error?.message === 'string' ? error.message : line
    return { error: message }
  }
  if (e.type === 'content_block_delta') {
    const delta = e.delta as { text?: unknown } | undefined
    return typeof delta?.text === 'string' ? { text: delta.text } : null
  }
  const choices = e.choices as Array<{ delta?: { content?: unknown } }> | undefined
  const content = choices?.[0]?.delta?.content
  return typeof content === 'string' ? { text: content } : null
}

// "a b 'c d'" -> ["a", "b", "c d"]: the arguments typed for an agent tool.
export function splitArguments(text: string): string[] {
  const out: string[] = []
  const pattern = /"([^"]*)"|'([^']*)'|(\S+)/g
  for (const m of text.matchAll(pattern)) out.push(m[1] ?? m[2] ?? m[3])
  return out
}
