// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { calls, resetModel, transport } from '../workbench/model/testing'
import { connectionDialog, openConnectionDialog } from './actions'
import ConnectionDialog from './ConnectionDialog.vue'
import { canSave, entryFromForm, splitServerField } from './form'
import { panelSections } from './panel'
import SshPrompt from './SshPrompt.vue'
import { defaultConnection, onPrompt, ssh, type SavedConnection } from './store'

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

let mounted: VueWrapper[] = []
const attach = <T extends VueWrapper>(wrapper: T): T => {
  mounted.push(wrapper)
  return wrapper
}

beforeEach(() => {
  resetModel()
  ssh.connections = []
  ssh.prompts.splice(0)
  connectionDialog.value = null
  transport().on('ssh_answer', () => null)
  transport().on('ssh_has_secret', () => false)
  transport().on('config_write', () => null)
})

afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
})

const base = { connection: 'a', name: 'web', host: 'web.example', user: 'deploy' }
const answers = () => calls('ssh_answer').map((call) => (call.body as { answer: unknown }).answer)

describe('the prompt dialog', () => {
  it('shows one question at a time, the next after the first is answered', async () => {
    const wrapper = attach(mount(SshPrompt, { attachTo: document.body }))
    onPrompt({ ...base, kind: 'host', id: 1, server: 'web.example', port: 22, algorithm: 'ssh-ed25519', fingerprint: 'SHA256:abc' })
    onPrompt({ ...base, connection: 'b', name: '', host: 'db.example', kind: 'host', id: 2, server: 'db.example', port: 2222, algorithm: 'ssh-rsa', fingerprint: 'SHA256:def' })
    await flush()
    expect(wrapper.findAll('[role=dialog]')).toHaveLength(1)
    expect(wrapper.text()).toContain('First connection to web')
    expect(wrapper.find('code').text()).toBe('SHA256:abc')
    // The host form has no field: its main button has the focus.
    expect(document.activeElement?.textContent?.trim()).toBe('Connect and remember')
    await wrapper.findAll('button').find((b) => b.text() === 'This time only')!.trigger('click')
    await flush()
    // A connection without a name shows its host.
    expect(wrapper.text()).toContain('First connection to db.example')
    expect(wrapper.text()).toContain('port 2222')
    await wrapper.findAll('button').find((b) => b.text() === 'Connect and remember')!.trigger('click')
    await flush()
    expect(wrapper.find('[role=dialog]').exists()).toBe(false)
    expect(answers()).toEqual(['once', 'remember'])
  })

  it('sends the typed secret with the save box, an empty one too, and Escape declines', async () => {
    const wrapper = attach(mount(SshPrompt, { attachTo: document.body }))
    const secret = (id: number, extra = {}) => onPrompt({ ...base, kind: 'secret', id, secret: 'password', path: null, retry: false, ...extra })
    secret(1)
    secret(2, { retry: true })
    secret(3, { secret: 'passphrase', path: '/home/u/.ssh/id_ed25519' })
    await flush()
    expect(wrapper.text()).toContain('Password of deploy on web')
    expect(wrapper.find('[role=alert]').exists()).toBe(false)
    expect(document.activeElement).toBe(wrapper.find('input[type=password]').element)
    await wrapper.find('form').trigger('submit')
    await flush()
    // The refused password: the refusal above a fresh field; unticking the box sends false.
    expect(wrapper.find('[role=alert]').text()).toBe('Password refused. Try again.')
    expect((wrapper.find('input[type=password]').element as HTMLInputElement).value).toBe('')
    await wrapper.find('input[type=password]').setValue('s3cret')
    await wrapper.find('input[type=checkbox]').setValue(false)
    await wrapper.find('form').trigger('submit')
    await flush()
    expect(wrapper.text()).toContain('Passphrase of the key')
    expect(wrapper.text()).toContain('/home/u/.ssh/id_ed25519')
    await wrapper.find('input[type=password]').setValue('typed')
    await wrapper.find('input[type=password]').trigger('keydown', { key: 'Escape' })
    await flush()
    expect(answers()).toEqual([{ value: '', save: true }, { value: 's3cret', save: false }, null])
  })

  it('answers a keyboard round with one text per field, empty for untouched ones, masking what must not echo', async () => {
    const wrapper = attach(mount(SshPrompt, { attachTo: document.body }))
    onPrompt({
      ...base,
      kind: 'keyboard',
      id: 4,
      title: '',
      instructions: 'Two steps',
      prompts: [
        { text: 'Code:', echo: true },
        { text: 'Password:', echo: false },
        { text: 'PIN:', echo: false },
      ],
    })
    await flush()
    expect(wrapper.text()).toContain('web asks for a confirmation')
    expect(wrapper.text()).toContain('Two steps')
    const inputs = wrapper.findAll('input')
    expect(inputs.map((i) => i.attributes('type'))).toEqual(['text', 'password', 'password'])
    expect(document.activeElement).toBe(inputs[0]!.element)
    await inputs[0]!.setValue('123456')
    await inputs[2]!.setValue('42')
    await wrapper.find('form').trigger('submit')
    await flush()
    expect(answers()).toEqual([['123456', '', '42']])
  })
})

describe('the connection dialog', () => {
  it.each([
    ['deploy@web.example:2222', { user: 'deploy', host: 'web.example', port: 2222 }],
    ['  web.example  ', { host: 'web.example' }],
    ['root@10.0.0.5', { user: 'root', host: '10.0.0.5' }],
    ['web.example:22', { host: 'web.example', port: 22 }],
    ['two words', null],
    // Only the host may hold an "@" after the user's.
    ['a@b@c', { user: 'a', host: 'b@c' }],
    ['host:port', null],
    ['', null],
  ])('reads the server field %j', (text, expected) => {
    expect(splitServerField(text)).toEqual(expected)
  })

  it.each([
    ['', 'root', false],
    ['web', '', false],
    ['  ', 'root', false],
    ['web', '  ', false],
    ['web', 'root', true],
  ])('host %j and user %j can be saved: %s', (host, user, expected) => {
    expect(canSave({ host, user })).toBe(expected)
  })

  it('saves the host and user trimmed, the name falling back to the host', () => {
    const form = { ...defaultConnection('x'), host: '  web.example ', user: ' root ', name: '  ' }
    expect(entryFromForm(form)).toMatchObject({ host: 'web.example', user: 'root', name: 'web.example' })
  })

  async function openDialog(id?: string): Promise<VueWrapper> {
    openConnectionDialog(id)
    const wrapper = attach(mount(ConnectionDialog, { props: { entry: connectionDialog.value! }, attachTo: document.body }))
    await flush()
    return wrapper
  }

  const button = (wrapper: VueWrapper, label: string) => wrapper.findAll('button').find((b) => b.text() === label)!

  it('fills user, server and port from the server field on leaving it, and keeps the save buttons off without a user', async () => {
    const wrapper = await openDialog()
    expect(wrapper.text()).toContain('New connection')
    const host = wrapper.find('[data-test=ssh-form-host]')
    expect(document.activeElement).toBe(host.element)
    // A new connection offers neither the key link nor the forget link.
    expect(wrapper.text()).not.toContain('Make and install a key')
    expect(wrapper.text()).not.toContain('Forget the kept password')
    await host.setValue('web.example')
    expect(button(wrapper, 'Save').attributes('disabled')).toBeDefined()
    expect(button(wrapper, 'Save and connect').attributes('disabled')).toBeDefined()
    await host.setValue('deploy@web.example:2200')
    await host.trigger('blur')
    const values = wrapper.findAll('input').map((i) => (i.element as HTMLInputElement).value)
    expect(values.slice(0, 3)).toEqual(['web.example', 'deploy', '2200'])
    expect(button(wrapper, 'Save').attributes('disabled')).toBeUndefined()
    await button(wrapper, 'Save').trigger('click')
    await flush()
    expect(ssh.connections).toHaveLength(1)
    expect(ssh.connections[0]).toMatchObject({ host: 'web.example', user: 'deploy', port: 2200, name: 'web.example', auth: 'password' })
    expect(connectionDialog.value).toBeNull()
  })

  it('offers every other saved connection as jump host, never the connection itself, and shows a kept secret', async () => {
    const entry = (id: string, name: string): SavedConnection => ({ ...defaultConnection(id), host: id + '.example', user: 'u', name })
    ssh.connections = [entry('a', 'alpha'), entry('b', 'bravo'), entry('c', '')]
    transport().on('ssh_has_secret', () => true)
    transport().on('ssh_forget_secrets', () => null)
    const wrapper = await openDialog('b')
    expect(wrapper.text()).toContain('Edit bravo')
    const options = wrapper.findAll('select')[0]!.findAll('option').map((o) => o.text())
    expect(options).toEqual(['No (direct)', 'alpha', 'c.example'])
    await flush()
    await button(wrapper, 'Forget the kept password').trigger('click')
    await flush()
    expect(calls('ssh_forget_secrets')[0]!.body).toEqual({ id: 'b', onlyPassword: null })
    expect(wrapper.text()).not.toContain('Forget the kept password')
  })

  it('closes on Escape without saving', async () => {
    ssh.connections = [{ ...defaultConnection('a'), host: 'a', user: 'u' }]
    const wrapper = await openDialog('a')
    await wrapper.find('[data-test=ssh-form-host]').setValue('changed')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flush()
    expect(connectionDialog.value).toBeNull()
    expect(ssh.connections[0]!.host).toBe('a')
    expect(calls('config_write')).toHaveLength(0)
  })
})

describe('the panel list', () => {
  const entry = (id: string, extra: Partial<SavedConnection>): SavedConnection => ({ ...defaultConnection(id), host: id + '.example', user: 'u', ...extra })
  const list = [
    entry('w1', { name: 'web', group: 'blue' }),
    entry('d1', { name: 'db', group: ' amber ' }),
    entry('x1', { name: 'zeta', favorite: true }),
    entry('x2', { name: 'alpha' }),
    entry('p1', { name: 'mail', group: 'blue', favorite: true, port: 2222 }),
  ]
  const shape = (filter: string, favorites = false) =>
    panelSections(list, filter, favorites).map((s) => [s.group, s.connections.map((c) => c.name)])

  it('orders the groups by name with the connections without a group last, favourites first in each', () => {
    expect(shape('')).toEqual([
      ['amber', ['db']],
      ['blue', ['mail', 'web']],
      ['', ['zeta', 'alpha']],
    ])
  })

  it('filters by name, address and group, ignoring case', () => {
    expect(shape('  BLU ')).toEqual([['blue', ['mail', 'web']]])
    expect(shape(':2222')).toEqual([['blue', ['mail']]])
    expect(shape('U@X2')).toEqual([['', ['alpha']]])
    expect(shape('', true)).toEqual([
      ['blue', ['mail']],
      ['', ['zeta']],
    ])
    expect(panelSections(list.map((c) => ({ ...c, favorite: false })), '', true)).toEqual([])
  })
})

describe('the waiting view of a server tab', () => {
  it('says the unsaved text is kept and reconnects the tab\'s server', async () => {
    const { openPath } = await import('../workbench/model')
    const { header, openedText } = await import('../workbench/model/testing')
    transport().on('ssh_text_open', () => openedText(header('/srv/a.php'), '<?php echo 1;'))
    const tab = (await openPath('ssh://c1/srv/a.php')) as import('../workbench/model').TextTab
    ssh.connections = [{ ...defaultConnection('c1'), host: 'web.example', user: 'u', name: 'web' }]
    const RemoteWait = (await import('./RemoteWait.vue')).default
    tab.dirty = true
    const wrapper = attach(mount(RemoteWait, { props: { tab }, attachTo: document.body }))
    await flush()
    expect(wrapper.text()).toContain('This tab depends on the connection to web')
    expect(wrapper.text()).toContain('/srv/a.php')
    expect(wrapper.text()).toContain('The unsaved changes are kept')
    const reconnect = wrapper.findAll('button').find((b) => b.text() === 'Reconnect')!
    expect(document.activeElement).toBe(reconnect.element)
    let answer!: (value: unknown) => void
    transport().on('ssh_connect', () => new Promise((resolve) => (answer = resolve)))
    await reconnect.trigger('click')
    await flush()
    // Disabled while it works.
    expect(reconnect.attributes('disabled')).toBeDefined()
    answer({ home: '/home/u', hostKey: null })
    await flush()
    expect(ssh.connected.has('c1')).toBe(true)
    expect(reconnect.attributes('disabled')).toBeUndefined()
  })
})
