// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { toasts } from '../dialogs/toasts'
import { workspace } from '../workbench/model'
import { answerNext, calls, resetModel, transport } from '../workbench/model/testing'
import { address, disconnectAll, disconnectWithFolders, openAsProjectFolder, removeAsk } from './actions'
import ConnectionsPanel from './ConnectionsPanel.vue'
import { defaultConnection, ssh, type SavedConnection } from './store'

const entry = (id: string, extra: Partial<SavedConnection> = {}): SavedConnection => ({
  ...defaultConnection(id),
  host: `${id}.example`,
  user: 'deploy',
  name: id,
  ...extra,
})

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

beforeEach(() => {
  resetModel()
  ssh.connections = []
  ssh.status = {}
  ssh.connected.clear()
  ssh.loaded = true
  workspace.leftTool = 'connections'
  transport().on('config_write', () => null)
  transport().on('tree_watch', () => null)
  transport().on('tree_list', () => [])
  transport().on('ssh_forget_secrets', () => null)
})

describe('the panel actions', () => {
  it.each([
    [{ user: 'root', host: 'h', port: 22 }, 'root@h'],
    [{ user: '', host: 'h', port: 2222 }, 'h:2222'],
    [{ user: 'u', host: 'h', port: 0 }, 'u@h'],
  ])('writes the address of %j as %s', (given, text) => {
    expect(address(given)).toBe(text)
  })

  it.each([
    ['', '/home/deploy', 'ssh://a/home/deploy'],
    ['  /var/www ', '/home/deploy', 'ssh://a/var/www'],
    ['srv', '/home/deploy', 'ssh://a/srv'],
  ])('opens start folder %j as a project folder', async (remotePath, home, location) => {
    ssh.connections = [entry('a', { remotePath })]
    transport().on('ssh_connect', () => ({ home, hostKey: null }))
    await openAsProjectFolder('a')
    expect(workspace.folders).toEqual([location])
    expect(workspace.leftTool).toBe('project')
  })

  it('lets go of the server folders before the session ends', async () => {
    ssh.connections = [entry('a')]
    ssh.connected.add('a')
    workspace.folders = ['/local', 'ssh://a/srv', 'ssh://ab/srv']
    let foldersAtDisconnect: string[] = []
    transport().on('ssh_disconnect', () => {
      foldersAtDisconnect = [...workspace.folders]
      return null
    })
    await disconnectWithFolders('a')
    expect(foldersAtDisconnect).toEqual(['/local', 'ssh://ab/srv'])
  })

  it('disconnects every connected server after asking, then says how many', async () => {
    ssh.connections = [entry('a'), entry('b'), entry('c')]
    ssh.connected.add('a').add('c')
    transport().on('ssh_disconnect', () => null)
    const done = disconnectAll()
    expect(await answerNext('disconnect')).toBe('Disconnect the 2 connected servers?')
    await done
    expect(calls('ssh_disconnect').map((c) => c.body)).toEqual([{ id: 'a' }, { id: 'c' }])
    expect(toasts.map((t) => [t.text, t.timeout])).toEqual([['2 servers disconnected.', 5000]])
  })

  it('removes a connection only when confirmed, with its folders', async () => {
    ssh.connections = [entry('a')]
    workspace.folders = ['ssh://a/srv']
    const cancelled = removeAsk('a')
    await answerNext('cancel')
    await cancelled
    expect(ssh.connections).toHaveLength(1)
    const removed = removeAsk('a')
    expect(await answerNext('remove')).toBe('Remove a from the list?')
    await removed
    expect(ssh.connections).toEqual([])
    expect(workspace.folders).toEqual([])
  })
})

describe('the connections panel', () => {
  it('stars a connection without opening it, and opens it on a double click', async () => {
    ssh.connections = [entry('a', { readOnly: true })]
    transport().on('ssh_connect', () => ({ home: '/home/deploy', hostKey: null }))
    const wrapper = mount(ConnectionsPanel, { attachTo: document.body })
    await flush()
    expect(wrapper.find('.ssh-row').text()).toContain('read-only')
    await wrapper.find('.ssh-row__star').trigger('click')
    await flush()
    expect(ssh.connections[0]!.favorite).toBe(true)
    expect(calls('ssh_connect')).toHaveLength(0)
    await wrapper.find('.ssh-row').trigger('dblclick')
    await flush()
    expect(calls('ssh_connect')).toHaveLength(1)
    expect(workspace.folders).toEqual(['ssh://a/home/deploy'])
    wrapper.unmount()
  })

  it('shows the empty note, and the favourites note when no favourite is left', async () => {
    const wrapper = mount(ConnectionsPanel, { attachTo: document.body })
    await flush()
    expect(wrapper.text()).toContain('No connection yet.')
    ssh.connections = [entry('a')]
    await flush()
    await wrapper.find('[aria-pressed]').trigger('click')
    await flush()
    expect(wrapper.text()).toContain('No favorite yet.')
    expect(wrapper.findAll('.ssh-row')).toHaveLength(0)
    wrapper.unmount()
  })
})
