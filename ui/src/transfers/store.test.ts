// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { answerNext, calls, resetModel, transport } from '../workbench/model/testing'
import { transferInto } from '../tree/actions'
import { defaultConnection, ssh } from '../ssh/store'
import { toasts } from '../dialogs/toasts'
import { currentDialog } from '../dialogs/queue'
import { cancelTransfer, queueTransfer, resumeTransfer, transfers } from './store'

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

// ssh_transfer calls held open until the test answers them.
function heldTransfers() {
  const held: { body: Record<string, unknown>; answer: (v: unknown) => void; refuse: (e: unknown) => void }[] = []
  transport().on('ssh_transfer', ({ body }) => {
    return new Promise((answer, refuse) => held.push({ body: body as Record<string, unknown>, answer, refuse }))
  })
  return held
}

const request = (name: string) => ({
  connection: 'box',
  direction: 'upload' as const,
  sources: [`/home/me/${name}`],
  target: '/srv',
  title: name,
})

describe('transfer jobs', () => {
  beforeEach(() => {
    resetModel()
    transfers.splice(0)
    transport()
      .on('ssh_transfer_check', () => [])
      .on('ssh_transfer_cancel', () => null)
  })

  it('runs one job at a time with the settings as options and a fresh id each', async () => {
    const held = heldTransfers()
    await queueTransfer(request('a'))
    await queueTransfer(request('b'))
    await settle()
    expect(held).toHaveLength(1)
    expect(held[0].body).toMatchObject({
      connection: 'box',
      direction: 'upload',
      sources: ['/home/me/a'],
      target: '/srv',
      onConflict: 'overwrite',
      targetConnection: null,
      options: { limitKbps: 0, keepDates: true, resume: true },
    })
    expect(transfers.map((j) => j.state)).toEqual(['running', 'queued'])
    held[0].answer({ files: 1, folders: 0, bytes: 1, skipped: 0, targets: ['/srv/a'] })
    await settle()
    await settle()
    expect(held).toHaveLength(2)
    expect(held[1].body.job).not.toBe(held[0].body.job)
    expect(String(held[0].body.job)).toMatch(/^t[0-9a-z]+$/)
    expect(transfers.map((j) => j.state)).toEqual(['done', 'running'])
  })

  it('writes nothing onto the server of a read-only connection; downloads from it still run', async () => {
    const held = heldTransfers()
    ssh.connections = [{ ...defaultConnection('box'), readOnly: true }, defaultConnection('other')]
    expect(await queueTransfer(request('a'))).toBe(false)
    expect(await queueTransfer({ ...request('b'), connection: 'other', direction: 'between', targetConnection: 'box' })).toBe(false)
    await settle()
    expect(held).toHaveLength(0)
    expect(transfers).toHaveLength(0)
    expect(await queueTransfer({ ...request('c'), direction: 'download', sources: ['/srv/c'], target: '/home/me' })).toBe(true)
    await settle()
    expect(held).toHaveLength(1)
    ssh.connections = []
  })

  it('asks what to do with existing items when the job starts and sends the answer as the policy', async () => {
    const held = heldTransfers()
    transport().on('ssh_transfer_check', () => ['a'])
    expect(await queueTransfer(request('a'))).toBe(true)
    expect(await answerNext('rename')).toBe('Items already there')
    await settle()
    expect(held[0].body.onConflict).toBe('rename')
    held[0].answer({ files: 1, folders: 0, bytes: 1, skipped: 0, targets: ['/srv/a (2)'] })
    await settle()
    // Given up at the question: nothing is copied and the job goes.
    expect(await queueTransfer(request('a'))).toBe(true)
    await answerNext('cancel')
    await settle()
    expect(held).toHaveLength(1)
    expect(transfers.map((j) => j.title)).toEqual(['a'])
  })

  it('looks at the destination when the job starts, not when it was queued', async () => {
    const held = heldTransfers()
    let there: string[] = []
    transport().on('ssh_transfer_check', () => there)
    await queueTransfer(request('first'))
    await settle()
    await queueTransfer(request('b'))
    await settle()
    expect(calls('ssh_transfer_check')).toHaveLength(1)
    // Made on the server while the first job ran.
    there = ['b']
    held[0].answer({ files: 1, folders: 0, bytes: 1, skipped: 0, targets: ['/srv/first'] })
    await settle()
    expect(calls('ssh_transfer_check')).toHaveLength(2)
    await answerNext('skip')
    await settle()
    expect(held).toHaveLength(2)
    expect(held[1].body.onConflict).toBe('skip')
  })

  it.each([
    ['a failure', () => { throw { rudi: 'ssh.sftp', message: 'sftp: Permission denied', detail: 'Permission denied' } }, /Permission denied/],
    ['no answer', () => null, /the answer was not a list of names/],
    ['a record', () => ({ names: ['a'] }), /the answer was not a list of names/],
    ['a list of other things', () => [1, 2], /the answer was not a list of names/],
  ])('a check that could not look (%s) stops the copy with its reason', async (_what, answer, reason) => {
    const held = heldTransfers()
    toasts.splice(0)
    transport().on('ssh_transfer_check', answer)
    await queueTransfer(request('a'))
    await settle()
    await settle()
    expect(held).toHaveLength(0)
    expect(transfers.map((j) => j.state)).toEqual(['failed'])
    expect(transfers[0].error).toMatch(/^Nothing was copied: /)
    expect(transfers[0].error).toMatch(reason)
  })

  it('a resumed job looks again, keeping only the replacements chosen for this job and its own partial items', async () => {
    const held = heldTransfers()
    let there = ['a']
    transport().on('ssh_transfer_check', () => there)
    await queueTransfer({ ...request('a'), sources: ['/home/me/a', '/home/me/big', '/home/me/c'] })
    await answerNext('overwrite')
    await settle()
    // The job began "big" before the connection went.
    transport().push({ channel: JSON.parse(JSON.stringify(held[0].body.progress)) as number, seq: 0, message: { filesTotal: 3, filesDone: 1, bytesTotal: 9, bytesDone: 2, current: '/srv/big/part.bin' } })
    await settle()
    held[0].refuse({ rudi: 'ssh.sftp', message: 'sftp: connection lost', detail: 'connection lost' })
    await settle()
    expect(transfers[0].state).toBe('failed')

    // "a" was chosen to be replaced and "big" is the job's own: nothing to ask.
    there = ['a', 'big']
    resumeTransfer(transfers[0].id)
    await settle()
    await settle()
    expect(held).toHaveLength(2)
    expect(held[1].body.onConflict).toBe('overwrite')
    held[1].refuse({ rudi: 'ssh.sftp', message: 'sftp: connection lost', detail: 'connection lost' })
    await settle()

    // "c" was made there meanwhile: asked about, and only about it.
    there = ['a', 'big', 'c']
    resumeTransfer(transfers[0].id)
    for (let i = 0; i < 20 && !currentDialog.value; i++) await settle()
    expect(currentDialog.value?.message).toBe('c already exists at the destination.')
    await answerNext('cancel')
    await settle()
    expect(held).toHaveLength(2)
    expect(transfers).toHaveLength(0)
  })

  it('cancels through the back end and runs a cancelled job again under a new id', async () => {
    const held = heldTransfers()
    await queueTransfer(request('big'))
    await settle()
    const first = transfers[0].id
    cancelTransfer(first)
    expect(calls('ssh_transfer_cancel').map((c) => c.body)).toEqual([{ job: first }])
    held[0].refuse({ rudi: 'ssh.cancelled', message: 'cancelled', detail: null })
    await settle()
    expect(transfers[0].state).toBe('cancelled')
    resumeTransfer(transfers[0].id)
    await settle()
    expect(held).toHaveLength(2)
    expect(held[1].body.job).not.toBe(first)
    expect(held[1].body.sources).toEqual(['/home/me/big'])
  })

  it('sends a cancel again once the job has started when the first one came too early', async () => {
    let channel: unknown = null
    const held: ((v: unknown) => void)[] = []
    transport().on('ssh_transfer', ({ body }) => {
      channel = JSON.parse(JSON.stringify((body as { progress: unknown }).progress))
      return new Promise((answer) => held.push(answer))
    })
    await queueTransfer(request('early'))
    await settle()
    const id = transfers[0].id
    cancelTransfer(id)
    expect(calls('ssh_transfer_cancel')).toHaveLength(1)
    const record = { filesTotal: 1, filesDone: 0, bytesTotal: 9, bytesDone: 0, current: '' }
    transport().push({ channel: channel as number, seq: 0, message: record })
    transport().push({ channel: channel as number, seq: 1, message: { ...record, bytesDone: 4 } })
    await settle()
    expect(calls('ssh_transfer_cancel').map((c) => c.body)).toEqual([{ job: id }, { job: id }])
    held[0]({ files: 1, folders: 0, bytes: 9, skipped: 0, targets: ['/srv/early'] })
  })

  it('a job run again after its connection was lost connects first, and a cancel meanwhile stops it', async () => {
    const held = heldTransfers()
    await queueTransfer(request('big'))
    await settle()
    held[0].refuse({ rudi: 'ssh.sftp', message: 'sftp: connection lost', detail: 'connection lost' })
    await settle()
    expect(transfers[0].state).toBe('failed')
    ssh.connections = [{ ...defaultConnection('box'), host: 'box.example', user: 'deploy' }]
    ssh.connected.clear()
    let connected: (value: unknown) => void = () => undefined
    transport().on('ssh_connect', () => new Promise((answer) => (connected = answer)))
    resumeTransfer(transfers[0].id)
    await settle()
    expect(calls('ssh_connect')).toHaveLength(1)
    expect(held).toHaveLength(1)
    connected({ home: '/home/deploy', hostKey: null })
    await settle()
    await settle()
    expect(held).toHaveLength(2)
    expect(ssh.connected.has('box')).toBe(true)

    // Cancelled while connecting: no job reaches the back end.
    held[1].refuse({ rudi: 'ssh.sftp', message: 'sftp: connection lost', detail: 'connection lost' })
    await settle()
    ssh.connected.clear()
    resumeTransfer(transfers[0].id)
    await settle()
    cancelTransfer(transfers[0].id)
    connected({ home: '/home/deploy', hostKey: null })
    await settle()
    await settle()
    expect(held).toHaveLength(2)
    expect(transfers[0].state).toBe('cancelled')

    // Taken as live here, gone in the back end: connected again and started once more.
    ssh.connected.add('box')
    resumeTransfer(transfers[0].id)
    await settle()
    expect(held).toHaveLength(3)
    held[2].refuse({ rudi: 'ssh.offline', message: 'not connected: box', detail: 'box' })
    await settle()
    expect(calls('ssh_connect')).toHaveLength(3)
    connected({ home: '/home/deploy', hostKey: null })
    await settle()
    await settle()
    expect(held).toHaveLength(4)
    expect(held[3].body.job).toBe(held[2].body.job)
    held[3].refuse({ rudi: 'ssh.offline', message: 'not connected: box', detail: 'box' })
    await settle()
    await settle()
    // Only once: the second answer stands.
    expect(held).toHaveLength(4)
    expect(transfers[0].state).toBe('failed')
    ssh.connections = []
    ssh.connected.clear()
  })
})

describe('which way dragged items go', () => {
  it('uploads, downloads or copies between servers', () => {
    expect(transferInto(['/home/me/site'], 'ssh://box/srv')).toMatchObject({ direction: 'upload', connection: 'box', target: '/srv' })
    expect(transferInto(['ssh://box/srv/a', 'ssh://box/srv/b'], '/home/me')).toMatchObject({
      direction: 'download',
      sources: ['/srv/a', '/srv/b'],
      target: '/home/me',
    })
    expect(transferInto(['ssh://box/srv/a'], 'ssh://other/tmp')).toMatchObject({
      direction: 'between',
      connection: 'box',
      targetConnection: 'other',
    })
    expect(transferInto(['ssh://box/srv/a'], 'ssh://box/tmp')).toBeNull()
    expect(transferInto(['ssh://box/srv/a', '/home/me/x'], '/tmp')).toBeNull()
    expect(transferInto(['/home/me/x'], '/tmp')).toBeNull()
  })
})
