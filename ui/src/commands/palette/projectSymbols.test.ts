// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'

import { querySymbols, symbolRows } from './projectSymbols'

const symbol = (name: string, kind: number, uri: string, line: number, containerName?: string) => ({
  name, kind, containerName, location: { uri, range: { start: { line, character: 2 }, end: { line, character: 4 } } },
})

describe('project symbols', () => {
  it('keeps file symbols once, names their container and folder, ranks by the query', () => {
    const rows = symbolRows(
      [
        [symbol('shape_area', 12, 'file:///p/src/shape.c', 3), symbol('Shape', 23, 'file:///p/src/shape.h', 0, 'geo'), symbol('x', 13, 'untitled:1', 0)],
        [symbol('shape_area', 12, 'file:///p/src/shape.c', 3), symbol('area', 6, 'file:///elsewhere/a.c', 9)],
      ],
      'area',
      false,
      ['/p'],
    )
    expect(rows.map((r) => [r.label, r.detail, r.symbol])).toEqual([
      ['area', '/elsewhere/a.c', 'method'],
      ['shape_area', 'src/shape.c', 'function'],
      ['Shape', 'geo — src/shape.h', 'class'],
    ])
    expect(rows[2].score).toBe(0)
  })

  it('keeps only classes, enums, interfaces and structs for the classes kind', () => {
    const answer = [5, 10, 11, 23, 12, 6].map((kind) => symbol(`k${kind}`, kind, 'file:///p/a.c', kind))
    expect(symbolRows([answer], '', true, []).map((r) => r.label)).toEqual(['k5', 'k10', 'k11', 'k23'])
  })

  it('asks only the servers that offer symbols; a failing one counts as none', async () => {
    const asked: string[] = []
    const client = (name: string, offers: boolean, answer: () => Promise<unknown>) => ({
      has: (capability: string) => offers && capability === 'workspaceSymbolProvider',
      request: (method: string) => (asked.push(`${name} ${method}`), answer()),
    })
    const rows = await querySymbols('main', false, [
      client('a', true, async () => [symbol('main', 12, 'file:///p/main.c', 1)]),
      client('b', false, async () => []),
      client('c', true, async () => Promise.reject(new Error('slow'))),
    ])
    expect(asked).toEqual(['a workspace/symbol', 'c workspace/symbol'])
    expect(rows.map((r) => r.label)).toEqual(['main'])
    expect(await querySymbols('  ', false, [])).toEqual([])
  })
})
