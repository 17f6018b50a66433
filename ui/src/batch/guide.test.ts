import { describe, expect, it } from 'vitest'

import { batchGuide } from './guide'
import { parseBatch } from './parse'

const blocks = [...batchGuide.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1])

describe('the guide for the assistant', () => {
  it('shows examples that the parser takes without a problem', () => {
    expect(blocks.length).toBeGreaterThanOrEqual(4)
    for (const block of blocks) {
      const steps = parseBatch(block)
      expect(steps.length, block).toBeGreaterThan(0)
      expect(steps.flatMap((s) => s.problems), block).toEqual([])
    }
  })

  it('has every section the assistant needs', () => {
    for (const heading of ['O bloco', 'O que prende', 'Códigos de saída', 'Diretivas #uvo', 'Condições', 'Blocos', 'Esperas',
      'foreach', 'várias linhas', 'Exemplo completo', 'O log que volta'])
      expect(batchGuide).toMatch(new RegExp(`^## .*${heading}`, 'm'))
  })

  it('lists each directive of its table in a form the parser knows', () => {
    const rows = [...batchGuide.matchAll(/^\| (#uvo [^|]+?) \|/gm)].map((m) => m[1])
    expect(rows.length).toBeGreaterThan(10)
    for (const row of rows) {
      const line = row.replace(/ \/ .*/, '').replace('COND', 'ok').replace('NOME', 'x').replace('ITEM in LISTA', 'i in 1 2')
      const text = /then|foreach/.test(line) ? `${line}\necho a\n#uvo end` : line === '#uvo end' || line === '#uvo else'
        ? `#uvo if ok then\necho a\n${line === '#uvo else' ? '#uvo else\necho b\n' : ''}#uvo end` : `${line}\necho a`
      expect(parseBatch(text).flatMap((s) => s.problems), text).toEqual([])
    }
  })
})
