// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { defaultConnection } from '../store'
import { firstKey, initialServers, KEY_NAME, keyComment, loginNow, proposedName } from './assistant'
import type { KeyPairInfo } from './state'

const key = (path: string): KeyPairInfo => ({ path, public: '', algorithm: 'ssh-ed25519', fingerprint: '', comment: '', encrypted: false })

describe('key assistant rules', () => {
  it('proposes a file name no key has', () => {
    expect(proposedName([])).toBe('id_ed25519')
    expect(proposedName([key('/k/id_ed25519')])).toBe('id_ed25519_zizuziz')
    expect(proposedName([key('/k/id_ed25519'), key('/k/id_ed25519_zizuziz'), key('/k/id_ed25519_zizuziz2')])).toBe('id_ed25519_zizuziz3')
  })

  it('checks names as the back end does', () => {
    for (const good of ['-', 'a..b', 'Key_1.x-y']) expect(KEY_NAME.test(good)).toBe(true)
    for (const bad of ['', '.x', 'a b', 'é']) expect(KEY_NAME.test(bad)).toBe(false)
  })

  it('chooses the key and the servers to start with', () => {
    const a = { ...defaultConnection('a'), auth: 'password' }
    const b = { ...defaultConnection('b'), auth: 'key', keyPath: '/k/two' }
    expect(firstKey([key('/k/one'), key('/k/two')], [a, b])?.path).toBe('/k/two')
    expect(firstKey([key('/k/one')], [a])?.path).toBe('/k/one')
    expect(initialServers(null, [a, b])).toEqual(['a'])
    expect(initialServers(['b', 'gone'], [a, b])).toEqual(['b'])
    expect(loginNow(b, '/k/two')).toBe('already uses this key')
    expect(loginNow(b, '/k/one')).toBe('logs in with two')
    expect(loginNow({ ...a, auth: 'agent' }, undefined)).toBe('logs in with the SSH agent')
    expect(loginNow(a, undefined)).toBe('logs in with a password')
    expect(keyComment(new Date(Date.UTC(2026, 0, 31, 23, 59)))).toBe('uvo-code 2026-01-31')
  })
})
