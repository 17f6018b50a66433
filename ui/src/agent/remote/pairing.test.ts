// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'

const published: unknown[] = []
let onEvent: ((e: unknown) => void) | null = null
vi.mock('../../backend', () => ({
  backend: {
    remoteStart: (_hub: string, handler: (e: unknown) => void) => {
      onEvent = handler
      return Promise.resolve({ sessionId: 's', expiresAt: '', pairRudi: '042000', pairExpiresAt: null, devices: [{ deviceId: 'd0', name: 'Old' }], pairUrl: 'https://h/remoto#042000' })
    },
    remotePublish: (event: unknown) => (published.push(event), held ?? Promise.resolve(true)),
    remoteApprove: (id: string) => (id === 'bad' ? Promise.reject({ rudi: 'remote.gone', message: 'gone' }) : Promise.resolve(null)),
    remoteDeny: () => Promise.resolve(null),
    remoteRevoke: () => Promise.resolve(null),
    remoteStop: () => Promise.resolve(null),
    remoteBlob: (data: string, mime: string) => {
      blobCalls.push(data)
      return blobFailures-- > 0 ? Promise.reject({ rudi: 'remote.network' }) : Promise.resolve({ blob_id: 'b-' + data, key_id: 1, nonce: 'n', mime, bytes: 1, sha256: '' })
    },
  },
}))
let held: Promise<boolean> | null = null
const blobCalls: string[] = []
let blobFailures = 0

import { allow, flushDelta, forgetUploads, permissionAsked, permissionResolved, groupedCode, publish, publishesSent, handleRemoteEvent, pairing, publishDelta, requestLine, REMOTE_ON_MARK, setRemoteChat, startRemote, stopRemote, uploadImage, uploadImages } from './pairing'

const t = (key: string) => key
const request = (id: string, name = 'Phone') => ({
  kind: 'deviceRequest' as const, requestId: id, deviceId: 'd-' + id, deviceName: name, rudi: '007123', ip: null, userAgent: 'UA',
})

describe('the pairing state', () => {
  beforeEach(async () => {
    localStorage.clear()
    setRemoteChat({ state: () => ({ running: false }), history: () => [{ role: 'user', text: 'hi' }], handle: (b) => (b.type === 'send_message' ? 'busy' : null) })
    await startRemote(t)
    await publishesSent()
    published.length = 0
  })

  it('starts with the session shown and the mark set', () => {
    expect(pairing.on).toBe(true)
    expect(pairing.devices).toEqual([{ deviceId: 'd0', name: 'Old', online: false }])
    expect(localStorage.getItem(REMOTE_ON_MARK)).toBe('1')
  })

  it('keeps the later of two requests with one id and lets one be allowed', async () => {
    handleRemoteEvent(request('r1', 'First'), t)
    handleRemoteEvent(request('r1', 'Second'), t)
    expect(pairing.requests.map((r) => r.deviceName)).toEqual(['Second'])
    expect(groupedCode('007123')).toBe('007 123')
    expect(requestLine(pairing.requests[0])).toBe('UA')
    await allow(pairing.requests[0])
    expect(pairing.requests).toEqual([])
    expect(pairing.devices.map((d) => d.name)).toEqual(['Old', 'Second'])
    handleRemoteEvent(request('bad'), t)
    await allow(pairing.requests[0])
    expect(pairing.error).not.toBe('')
  })

  it('hands events over one at a time, in the order they were published', async () => {
    let answer = (_: boolean) => {}
    held = new Promise((resolve) => (answer = resolve))
    publish({ type: 'assistant_delta', text: 'a' })
    publish({ type: 'assistant_done', text: 'a' })
    publish({ type: 'turn_done' })
    await Promise.resolve()
    expect(published).toEqual([{ type: 'assistant_delta', text: 'a' }])
    held = null
    answer(true)
    await publishesSent()
    expect(published.map((e) => (e as { type: string }).type)).toEqual(['assistant_delta', 'assistant_done', 'turn_done'])
  })

  it('marks devices joining and leaving, publishing the chat to a newcomer', async () => {
    handleRemoteEvent({ kind: 'deviceJoined', deviceId: 'd0', deviceName: 'Old' }, t)
    await publishesSent()
    expect(pairing.devices).toEqual([{ deviceId: 'd0', name: 'Old', online: true }])
    expect(published).toEqual([{ type: 'state', running: false }, { type: 'snapshot', messages: [{ role: 'user', text: 'hi' }] }])
    handleRemoteEvent({ kind: 'deviceLeft', deviceId: 'nobody' }, t)
    handleRemoteEvent({ kind: 'deviceLeft', deviceId: 'd0' }, t)
    expect(pairing.devices[0].online).toBe(false)
  })

  it('refuses a request the chat cannot take, and shows hub errors', async () => {
    handleRemoteEvent({ kind: 'request', deviceId: 'd0', deviceName: 'Old', body: { id: 'q1', type: 'send_message', text: 'x' } }, t)
    await publishesSent()
    expect(published).toEqual([{ type: 'error', rudi: 'busy', request_id: 'q1', message: 'agent.remote.busy' }])
    handleRemoteEvent({ kind: 'hubError', rudi: 'limit', message: '' }, t)
    expect(pairing.error).toBe('limit')
  })

  it('switches off when the session is closed', () => {
    handleRemoteEvent(request('r9'), t)
    handleRemoteEvent({ kind: 'status', state: 'closed', message: null }, t)
    expect(pairing.on).toBe(false)
    expect(pairing.info).toBe(null)
    expect(pairing.devices).toEqual([])
    expect(pairing.requests).toEqual([])
    expect(localStorage.getItem(REMOTE_ON_MARK)).toBe(null)
    expect(onEvent).not.toBe(null)
  })

  it('keeps the devices a running session reported online when its start answers', async () => {
    await stopRemote(false)
    expect(pairing.devices.every((d) => !d.online)).toBe(true)
    const started = startRemote(t)
    // The page loaded again: the session's replay comes before the answer.
    handleRemoteEvent({ kind: 'deviceJoined', deviceId: 'd0', deviceName: 'Old' }, t)
    await started
    expect(pairing.devices).toEqual([{ deviceId: 'd0', name: 'Old', online: true }])
  })

  it('gathers streamed text into one delta per pause', async () => {
    vi.useFakeTimers()
    try {
      publishDelta('Hel')
      publishDelta('lo')
      expect(published).toEqual([])
      vi.advanceTimersByTime(100)
      publishDelta(' you')
      flushDelta()
      await publishesSent()
      expect(published).toEqual([{ type: 'assistant_delta', text: 'Hello' }, { type: 'assistant_delta', text: ' you' }])
    } finally {
      vi.useRealTimers()
    }
  })

  it('uploads an image once, retries a failure once, and leaves out what it cannot send', async () => {
    vi.useFakeTimers()
    try {
      forgetUploads()
      blobCalls.length = 0
      expect(await uploadImage('AAAA', 'image/gif')).toBe(null)
      expect(await uploadImage('A'.repeat(11_184_812), 'image/png')).toBe(null)  // over 8 MiB decoded
      blobFailures = 1
      const retried = uploadImage('QUJD', 'image/png')
      await vi.advanceTimersByTimeAsync(2000)
      expect((await retried)?.blob_id).toBe('b-QUJD')
      expect(blobCalls).toEqual(['QUJD', 'QUJD'])
      expect((await uploadImage('QUJD', 'image/png'))?.blob_id).toBe('b-QUJD')
      expect(blobCalls.length).toBe(2)  // the reference is used again
      blobFailures = 2
      const lost = uploadImages([{ data: 'WFla', mime: 'image/png' }, { data: 'QUJD', mime: 'image/png' }])
      await vi.advanceTimersByTimeAsync(2000)
      expect((await lost).map((r) => r.blob_id)).toEqual(['b-QUJD'])
    } finally {
      blobFailures = 0
      vi.useRealTimers()
    }
  })

  it('lets a device answer a waiting permission question once', async () => {
    const answers: string[] = []
    const id = permissionAsked('mcp__x__run', { a: 1 }, (a) => answers.push(a))
    await publishesSent()
    expect(published).toEqual([{ type: 'permission_request', id, tool: 'mcp__x__run', input: { a: 1 } }])
    const ask = (answer: string, permission = id) =>
      handleRemoteEvent({ kind: 'request', deviceId: 'd0', deviceName: 'Old', body: { id: 'q-' + answer, type: 'answer_permission', permission_id: permission, answer } }, t)
    ask('maybe')
    ask('allow', 'other')
    await publishesSent()
    expect(answers).toEqual([])
    expect(published.slice(1).map((e) => (e as { rudi: string }).rudi)).toEqual(['expired', 'expired'])
    ask('always')
    expect(answers).toEqual(['always'])
    permissionResolved(id, 'always')
    await publishesSent()
    expect(published.at(-1)).toEqual({ type: 'permission_resolved', id, answer: 'always' })
    ask('deny')
    await publishesSent()
    expect(answers).toEqual(['always'])
    expect((published.at(-1) as { rudi: string }).rudi).toBe('expired')
  })
})
