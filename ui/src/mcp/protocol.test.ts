import { describe, expect, it } from 'vitest'
import { answerRequest, type PermissionAnswer, type ProtocolDeps } from './protocol'
import { keepEnd, objectSchema, requiredText, type WindowTool } from './schema'

const echo: WindowTool = {
  name: 'echo',
  title: 'Echo',
  description: 'Answers its arguments.',
  inputSchema: objectSchema({}),
  annotations: { readOnlyHint: true },
  run: (args) => args,
}
const failing: WindowTool = { ...echo, name: 'needs_path', run: (args) => requiredText(args, 'path') }

function deps(answer: PermissionAnswer = { behavior: 'allow' }, asked: unknown[][] = []): ProtocolDeps {
  return {
    tools: [echo, failing],
    requestPermission: async (tool, input) => {
      asked.push([tool, input])
      return answer
    },
    rect: async (area) => (area === 'editor' ? { x: 1, y: 2, width: 3, height: 4 } : null),
    painted: async () => ({ width: 800, height: 600 }),
  }
}

describe('the window side of the agent protocol', () => {
  it('answers the catalog without run operations, in table order', async () => {
    const answer = await answerRequest('__catalog', undefined, deps())
    expect(answer).toEqual({
      ok: [echo, failing].map(({ name, title, description, inputSchema, annotations }) => ({ name, title, description, inputSchema, annotations })),
    })
  })

  it.each([
    ['no_such', {}, { error: 'Unknown tool "no_such".' }],
    ['tools/list', null, { error: 'Unknown tool "tools/list".' }],
    ['echo', { a: 1, _session: 's' }, { ok: { a: 1, _session: 's' } }],
    ['echo', undefined, { ok: {} }],
    ['needs_path', { path: '  ' }, { error: 'Missing "path".' }],
    ['__rect', { area: 'editor' }, { ok: { x: 1, y: 2, width: 3, height: 4 } }],
    ['__rect', {}, { ok: null }],
  ])('%s %j', async (tool, args, expected) => {
    expect(await answerRequest(tool, args, deps())).toEqual(expected)
  })

  it('asks first when the call carries _ask, without the internal members', async () => {
    const asked: unknown[][] = []
    const denied = await answerRequest('echo', { x: 1, _ask: true, _client: 'c' }, deps({ behavior: 'deny', message: 'No.' }, asked))
    expect(denied).toEqual({ error: 'No.' })
    expect(asked).toEqual([['mcp__uvo-rudi__echo', { x: 1 }]])
    expect(await answerRequest('echo', { _ask: true }, deps())).toEqual({ ok: { _ask: true } })
  })

  it('answers __approve with the permission answer itself', async () => {
    const asked: unknown[][] = []
    const answer = await answerRequest('__approve', { tool_name: 'Bash', input: { c: 1 } }, deps({ behavior: 'allow', updatedInput: { c: 1 } }, asked))
    expect(answer).toEqual({ ok: { behavior: 'allow', updatedInput: { c: 1 } } })
    expect(asked).toEqual([['Bash', { c: 1 }]])
  })

  it('keeps the end of a long text and says how much was left out', () => {
    expect(keepEnd('abcdef', 4)).toEqual({ text: '…[2 characters before]\ncdef', truncated: true })
    expect(keepEnd('abc', 4)).toEqual({ text: 'abc', truncated: false })
  })
})
