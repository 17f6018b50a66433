import { describe, expect, it } from 'vitest'
import { eventually } from '../testing'
import { exitText, LanguageClient } from './client'

function fakeTransport() {
  const sent: Record<string, unknown>[] = []
  return {
    sent,
    transport: {
      start: async () => 1,
      send: async (message: string) => void sent.push(JSON.parse(message)),
      stop: async () => undefined,
    },
  }
}

describe('language client', () => {
  it('answers requests by id, fails them on the exit, and ignores what does not parse', async () => {
    const { sent, transport } = fakeTransport()
    const client = new LanguageClient('s', '/p', transport)
    const started = client.start({})
    await eventually(() => expect(sent.length).toBe(1))
    client.receive('not json')
    client.receive(JSON.stringify({ jsonrpc: '2.0', id: 1, result: { capabilities: { definitionProvider: true } } }))
    expect(await started).toBe(true)
    expect(client.status).toBe('ready')
    expect(client.has('definitionProvider')).toBe(true)
    expect(sent.map((m) => m.method)).toEqual(['initialize', 'initialized'])

    const failing = client.request('textDocument/hover', {})
    client.receive(JSON.stringify({ jsonrpc: '2.0', id: 2, error: { code: 1, message: 'nope' } }))
    await expect(failing).rejects.toThrow('nope')
    const waiting = client.request('textDocument/definition', {})
    client.exited('')
    await expect(waiting).rejects.toThrow('server stopped')
  })

  it("passes diagnostics on and answers the server's own requests", () => {
    const { sent, transport } = fakeTransport()
    const seen: string[] = []
    const client = new LanguageClient('s', '/p', transport, { diagnostics: (uri) => seen.push(uri) })
    client.receive(JSON.stringify({ jsonrpc: '2.0', method: 'textDocument/publishDiagnostics', params: { uri: 'file:///a', diagnostics: [] } }))
    client.receive(JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'workspace/configuration', params: { items: [{ section: 'a' }, { section: 'b' }] } }))
    client.receive(JSON.stringify({ jsonrpc: '2.0', id: 8, method: 'unknown/thing' }))
    expect(seen).toEqual(['file:///a'])
    expect(sent[0]).toEqual({ jsonrpc: '2.0', id: 7, result: [null, null] })
    expect((sent[1].error as { code: number }).code).toBe(-32601)
  })

  it('ends in order: "shutdown", its answer, "exit", then the stop of the process', async () => {
    const calls: string[] = []
    const client: LanguageClient = new LanguageClient('s', '/p', {
      start: async () => 1,
      send: async (message: string) => {
        const parsed = JSON.parse(message)
        calls.push(parsed.method)
        if (parsed.method === 'initialize' || parsed.method === 'shutdown')
          queueMicrotask(() => client.receive(JSON.stringify({ jsonrpc: '2.0', id: parsed.id, result: null })))
      },
      stop: async () => void calls.push('stop'),
    })
    expect(await client.start({})).toBe(true)
    await client.stop()
    expect(calls).toEqual(['initialize', 'initialized', 'shutdown', 'exit', 'stop'])
  })

  it('tells an ended server by its last lines or its code', () => {
    expect(exitText(3, '')).toBe('exit code 3')
    expect(exitText(null, '1\n2\n3\n4\n5\n6\n7\n\n')).toBe('2\n3\n4\n5\n6\n7')
  })
})
