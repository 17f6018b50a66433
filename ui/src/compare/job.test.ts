import { beforeEach, describe, expect, it, vi } from 'vitest'

const cancelled: number[] = []
vi.mock('../backend', () => ({
  backend: { compareCancel: (id: number) => (cancelled.push(id), Promise.resolve(null)) },
}))

import { CompareJob, type CompareEvent } from './job'

// A launch whose id arrives when `reply` is called, and whose records are sent through `send`.
function launcher(id: number) {
  let send: (event: CompareEvent) => void = () => undefined
  let reply: (value: number) => void = () => undefined
  const launch = (onEvent: (event: CompareEvent) => void) => {
    send = onEvent
    return new Promise<number>((resolve) => (reply = resolve))
  }
  return { launch, send: (event: CompareEvent) => send(event), reply: () => reply(id) }
}

describe('a comparison job', () => {
  beforeEach(() => {
    cancelled.length = 0
  })

  it('cancels a running job once, and nothing after its final record', async () => {
    const job = new CompareJob()
    const one = launcher(1)
    const got: string[] = []
    const started = job.start(one.launch, (event) => got.push(event.kind))
    one.reply()
    await started
    one.send({ kind: 'progress', done: 1, total: 2 })
    expect(job.running).toBe(true)
    one.send({ kind: 'large' })
    one.send({ kind: 'error', message: 'late' })
    expect(got).toEqual(['progress', 'large'])
    job.cancel()
    expect(cancelled).toEqual([])
  })

  it('a new start stops the one before, also when its id comes after', async () => {
    const job = new CompareJob()
    const one = launcher(1)
    const two = launcher(2)
    const got: string[] = []
    const first = job.start(one.launch, (event) => got.push(`1:${event.kind}`))
    const second = job.start(two.launch, (event) => got.push(`2:${event.kind}`))
    one.reply()
    two.reply()
    await Promise.all([first, second])
    one.send({ kind: 'folders' })
    two.send({ kind: 'folders' })
    expect(got).toEqual(['2:folders'])
    expect(cancelled).toEqual([1])
  })

  it('stopping keeps listening for the final record of a cancelled folder comparison', async () => {
    const job = new CompareJob()
    const one = launcher(7)
    const got: unknown[] = []
    const started = job.start(one.launch, (event) => got.push(event.cancelled))
    job.stop()
    one.reply()
    await started
    expect(cancelled).toEqual([7])
    one.send({ kind: 'folders', cancelled: true })
    expect(got).toEqual([true])
  })
})
