// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { currentDialog, answerDialog } from '../../dialogs/queue'
import { toasts } from '../../dialogs/toasts'
import { calls, resetModel, transport } from '../../workbench/model/testing'
import { defaultConnection, ssh, type SavedConnection } from '../store'
import BulkConnections from './BulkConnections.vue'
import { importOpenssh, parseHop } from './importOpenssh'
import KeysWindow from './KeysWindow.vue'
import { bulkDialog } from './state'

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

let mounted: VueWrapper[] = []
beforeEach(() => {
  resetModel()
  ssh.connections = []
  ssh.connected.clear()
  transport().on('config_write', () => null)
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
})

const key = { path: '/k/.ssh/id_ed25519', public: 'ssh-ed25519 AAAA me', algorithm: 'ssh-ed25519', fingerprint: 'SHA256:f', comment: 'me', encrypted: false }

describe('the keys window', () => {
  it('labels places of removed connections and keeps the check off without a connected server', async () => {
    ssh.connections = [{ ...defaultConnection('live'), name: 'web', host: 'web.example', user: 'deploy' }]
    transport().on('ssh_keys_list', () => [key])
    transport().on('ssh_key_places', () => ({
      'SHA256:f': [
        { connection: 'live', host: 'web.example', user: 'deploy', since: 1700000000, checked: 1700000000 },
        { connection: 'old', host: 'gone.example', user: 'root', since: 1700000000, checked: 1700086400 },
        { connection: 'bare', host: '', user: '', since: 0, checked: 0 },
      ],
    }))
    const wrapper = mount(KeysWindow, { attachTo: document.body })
    mounted.push(wrapper)
    await flush()
    const places = wrapper.findAll('[data-test=key-place]').map((p) => p.text())
    expect(places[0]).toMatch(/^web \(deploy@web\.example\) · since /)
    expect(places[0]).not.toContain('checked')
    expect(places[1]).toMatch(/^root@gone\.example · connection removed · since .* · checked /)
    expect(places[2]).toBe('bare · connection removed · since —')
    const check = wrapper.findAll('button').find((b) => b.text() === 'Check connected servers')!
    expect(check.attributes('disabled')).toBeDefined()
    expect(check.attributes('title')).toBe('Connect a server first.')
  })
})

describe('the OpenSSH import', () => {
  it('saves the new aliases and links jump hosts imported together', async () => {
    ssh.connections = [{ ...defaultConnection('have'), host: 'known', user: 'u', port: 22 }]
    transport().on('ssh_import_openssh', () => ({
      hosts: [
        { name: 'known', host: 'known', port: 22, user: 'u', identityFile: null, jump: null },
        { name: 'web', host: '10.0.0.5', port: 22, user: 'deploy', identityFile: '~/.ssh/web', jump: 'bastion' },
        { name: 'bastion', host: 'b.example', port: 2200, user: '', identityFile: null, jump: null },
      ],
      notes: [],
    }))
    const running = importOpenssh()
    await flush()
    expect(currentDialog.value?.title).toBe('Import 2 connections from ~/.ssh/config?')
    expect(currentDialog.value?.message).toBe('web: deploy@10.0.0.5\nbastion: b.example:2200')
    answerDialog('import')
    await running
    const web = ssh.connections.find((c) => c.name === 'web')!
    const bastion = ssh.connections.find((c) => c.name === 'bastion')!
    expect(web).toMatchObject({ auth: 'key', keyPath: '~/.ssh/web', jump: bastion.id })
    expect(bastion).toMatchObject({ auth: 'password', port: 2200, jump: null })
    expect(calls('config_write').length).toBeGreaterThan(0)
  })

  const notes = [
    { criterion: 'exec', match: 'exec "test -e ~/vpn"' },
    { criterion: 'localnetwork', match: 'localnetwork 10.0.0.0/8' },
  ]
  const told =
    'Match exec "test -e ~/vpn" was not run; its block was read as not matching.\n' +
    'Match localnetwork 10.0.0.0/8 was not looked up; its block was read as not matching.'

  it('shows the Match lines it did not decide with the hosts it asks about', async () => {
    ssh.connections = []
    transport().on('ssh_import_openssh', () => ({ hosts: [{ name: 'web', host: 'w.example', port: 22, user: '', identityFile: null, jump: null }], notes }))
    const running = importOpenssh()
    await flush()
    expect(currentDialog.value?.message).toBe(`web: w.example\n\n${told}`)
    answerDialog('cancel')
    await running
  })

  it.each([
    ['no host', [], 'No server found in ~/.ssh/config.'],
    ['only saved hosts', [{ name: 'known', host: 'known', port: 22, user: 'u', identityFile: null, jump: null }], 'The servers of ~/.ssh/config are already in the list.'],
  ])('shows them with %s, and keeps that message until it is closed', async (_, hosts, first) => {
    ssh.connections = [{ ...defaultConnection('have'), host: 'known', user: 'u', port: 22 }]
    transport().on('ssh_import_openssh', () => ({ hosts, notes }))
    toasts.splice(0)
    await importOpenssh()
    expect(toasts.map((t) => [t.text, t.timeout])).toEqual([[`${first}\n${told}`, 0]])
  })

  it('shows only the outcome of the latest import', async () => {
    ssh.connections = []
    toasts.splice(0)
    transport().on('ssh_import_openssh', () => ({ hosts: [{ name: 'web', host: 'w.example', port: 22, user: '', identityFile: null, jump: null }], notes }))
    const first = importOpenssh()
    await flush()
    answerDialog('import')
    await first
    expect(toasts.map((t) => t.text)).toEqual(['1 connection imported.'])
    await importOpenssh()
    expect(toasts.map((t) => t.text)).toEqual([`The servers of ~/.ssh/config are already in the list.\n${told}`])
  })
})

describe('ProxyJump values of the OpenSSH import', () => {
  it('links an address hop to the saved connection of that address, or to a new one, and a chain hop by hop', async () => {
    ssh.connections = [{ ...defaultConnection('gate'), name: 'gate', host: 'gate.example', user: 'ops', port: 2200 }]
    transport().on('ssh_import_openssh', () => ({
      hosts: [
        { name: 'a', host: 'a.example', port: 22, user: '', identityFile: null, jump: 'ops@gate.example:2200' },
        { name: 'b', host: 'b.example', port: 22, user: '', identityFile: null, jump: 'admin@[::1]:2201,c' },
        { name: 'c', host: 'c.example', port: 22, user: '', identityFile: null, jump: null },
      ],
      notes: [],
    }))
    const running = importOpenssh()
    await flush()
    answerDialog('import')
    await running
    const byName = (name: string) => ssh.connections.find((c) => c.name === name)!
    expect(byName('a').jump).toBe('gate')
    const first = byName('admin@[::1]:2201')
    expect(first).toMatchObject({ host: '::1', port: 2201, user: 'admin', jump: null })
    expect(byName('c').jump).toBe(first.id)
    expect(byName('b').jump).toBe(byName('c').id)
  })

  const saved = (id: string, extra: Partial<SavedConnection>) => ({ ...defaultConnection(id), name: id, host: `${id}.example`, user: 'ops', ...extra })
  const alias = (name: string, jump: string | null, host = `${name}.example`) => ({ name, host, port: 22, user: '', identityFile: null, jump })

  it.each([
    {
      case: 'an alias saved by an earlier import, still in the config',
      before: [saved('b1', { name: 'bastion', host: '10.9.9.9', user: '' })],
      config: [alias('bastion', null, '10.9.9.9'), alias('web', 'bastion')],
      jumps: { web: ['bastion'] },
    },
    {
      case: 'aliases saved earlier that share an address',
      before: [saved('g', { name: 'gate', host: '10.9.9.9' }), saved('i', { name: 'inner', host: '10.9.9.9', jump: 'g' })],
      config: [{ ...alias('gate', null, '10.9.9.9'), user: 'ops' }, { ...alias('inner', 'gate', '10.9.9.9'), user: 'ops' }, alias('late', 'gate,inner')],
      jumps: { late: ['inner', 'gate'] },
    },
    {
      case: 'an alias saved earlier and gone from the config, by its name',
      before: [saved('b1', { name: 'bastion', host: '10.9.9.9' })],
      config: [alias('web', 'bastion')],
      jumps: { web: ['bastion'] },
    },
    {
      case: 'a chain of saved connections, the later one direct',
      before: [saved('gate', {}), saved('inner', {})],
      config: [alias('app', 'gate,inner')],
      jumps: { app: ['inner (through gate)', 'gate'] },
    },
    {
      case: 'a chain of saved connections, the later one going elsewhere',
      before: [saved('gate', {}), saved('other', {}), saved('inner', { jump: 'other' })],
      config: [alias('app', 'gate,inner')],
      jumps: { app: ['inner (through gate)', 'gate'] },
    },
    {
      case: 'a chain whose later hop already goes through the one before',
      before: [saved('gate', {}), saved('inner', { jump: 'gate' })],
      config: [alias('app', 'gate,inner'), alias('api', 'gate,inner')],
      jumps: { app: ['inner', 'gate'], api: ['inner', 'gate'] },
    },
    {
      case: 'two aliases through the same saved chain, sharing one copy',
      before: [saved('gate', {}), saved('inner', {})],
      config: [alias('app', 'gate,inner'), alias('api', 'gate,inner')],
      jumps: { app: ['inner (through gate)', 'gate'], api: ['inner (through gate)', 'gate'] },
    },
    {
      case: 'an alias of this run with a jump host of its own used as a later hop',
      before: [saved('gate', {}), saved('other', {})],
      config: [alias('app', 'gate,mid'), alias('mid', 'other')],
      jumps: { app: ['mid (through gate)', 'gate'], mid: ['other'] },
    },
  ])('links a ProxyJump through $case, changing no saved connection', async ({ before, config, jumps }) => {
    ssh.connections = before.map((c) => ({ ...c }))
    transport().on('ssh_import_openssh', () => ({ hosts: config, notes: [] }))
    const running = importOpenssh()
    await flush()
    answerDialog('import')
    await running
    for (const c of before) expect(ssh.connections.find((now) => now.id === c.id)).toEqual(c)
    // Every hop is a saved connection, none named by an alias taken as a host name.
    const names = new Set([...config, ...before].map((c) => c.name))
    expect(ssh.connections.filter((c) => names.has(c.host))).toEqual([])
    const way = (name: string): string[] => {
      const names: string[] = []
      for (let at = ssh.connections.find((c) => c.name === name)!.jump; at; at = ssh.connections.find((c) => c.id === at)!.jump) {
        names.push(ssh.connections.find((c) => c.id === at)!.name)
        if (names.length > 5) break
      }
      return names
    }
    for (const [name, hops] of Object.entries(jumps)) expect(way(name)).toEqual(hops)
  })

  it.each([
    ['host', { user: '', host: 'host', port: 22 }],
    ['u@h:2222', { user: 'u', host: 'h', port: 2222 }],
    ['a@b@h', { user: 'a@b', host: 'h', port: 22 }],
    ['[fe80::1]:23', { user: '', host: 'fe80::1', port: 23 }],
    ['h:0', null],
    ['u@', null],
  ] as const)('reads the hop %s', (text, hop) => {
    expect(parseHop(text)).toEqual(hop)
  })
})

describe('the bulk dialog', () => {
  it('adds the valid lines by password and closes', async () => {
    transport().on('ssh_keys_list', () => [])
    bulkDialog.value = true
    const wrapper = mount(BulkConnections, { attachTo: document.body })
    mounted.push(wrapper)
    await flush()
    await wrapper.find('[data-test=bulk-lines]').setValue('web root@10.0.0.1\nnothing\ndb 10.0.0.2:2222')
    const add = wrapper.find('[data-test=bulk-add]')
    expect(add.text()).toBe('Add 1 server')
    await wrapper.findAll('input').find((i) => i.attributes('placeholder') === 'root')!.setValue('admin')
    expect(add.text()).toBe('Add 2 servers')
    await add.trigger('click')
    await flush()
    expect(ssh.connections.map((c) => [c.name, c.user, c.host, c.port, c.auth])).toEqual([
      ['web', 'root', '10.0.0.1', 22, 'password'],
      ['db', 'admin', '10.0.0.2', 2222, 'password'],
    ])
    expect(bulkDialog.value).toBe(false)
  })
})
