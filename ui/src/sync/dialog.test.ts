// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { resetModel, transport } from '../workbench/model/testing'
import { offStatus, syncState } from './store'
import SyncDialog from './SyncDialog.vue'

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

let mounted: VueWrapper[] = []
let answerDefaults: (value: unknown) => void = () => undefined
beforeEach(() => {
  resetModel()
  syncState.value = { ...offStatus(), state: 'locked', folder: '/cloud', deviceName: 'Spare' }
  // The defaults come when the test says: late, as from a loaded machine.
  transport().on('sync_defaults', () => new Promise((resolve) => (answerDefaults = resolve)))
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  syncState.value = offStatus()
})

describe('the sync dialog as it opens', () => {
  it('leaves the focus where the user put it before its late answers came', async () => {
    const wrapper = mount(SyncDialog, { attachTo: document.body })
    mounted.push(wrapper)
    await flush()
    const secret = wrapper.get<HTMLInputElement>('[data-test=sync-reenter-secret]').element
    secret.focus()
    answerDefaults({ computerName: 'Spare', keyring: true })
    await flush()
    expect(document.activeElement).toBe(secret)
  })

  it('gives its first button the focus once drawn, when the user has not chosen a place', async () => {
    const wrapper = mount(SyncDialog, { attachTo: document.body })
    mounted.push(wrapper)
    await flush()
    answerDefaults({ computerName: 'Spare', keyring: true })
    await flush()
    expect(document.activeElement).toBe(wrapper.find('button').element)
  })
})
