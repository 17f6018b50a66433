// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { inOrder } from './servers'

describe('messages to one server', () => {
  it('leave one at a time, in order, even when a delivery is slow or fails', async () => {
    const delivered: string[] = []
    const delays: Record<string, number> = { change: 30, request: 0 }
    const queued = inOrder()
    const send = (message: string) =>
      queued(
        () =>
          new Promise((resolve, reject) =>
          setTimeout(() => {
            delivered.push(message)
            if (message === 'broken') reject(new Error('gone'))
            else resolve(null)
          }, delays[message] ?? 0),
          ),
      )
    const stop = () => queued(async () => void delivered.push('stop'))
    const sent = [send('change'), send('broken'), send('request'), stop()]
    await expect(sent[1]).rejects.toThrow('gone')
    await Promise.all([sent[0], sent[2], sent[3]])
    expect(delivered).toEqual(['change', 'broken', 'request', 'stop'])
  })
})
