// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { resetModel, transport } from '../workbench/model/testing'
import FolderCompare from './FolderCompare.vue'
import { openFolderComparison } from './store'

const tick = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the folder comparison', () => {
  beforeEach(() => resetModel())

  it('says which listing stopped at the limit and how many entries were not compared', async () => {
    let channel = 0
    transport().on('compare_folders', ({ body }) => {
      channel = JSON.parse(JSON.stringify((body as { channel: unknown }).channel)) as number
      return 1
    })
    const tab = openFolderComparison('/left', 'ssh://c1/right')
    const wrapper = mount(FolderCompare, { props: { tab, active: true } })
    await tick()
    const entries = [{ rel: 'p0', isDir: false, kind: 'right', leftSize: null, rightSize: 1 }]
    transport().push({ channel, seq: 0, message: { kind: 'folders', entries, cancelled: false, stopped: { left: false, right: true, limit: 300000, uncompared: 3 } } })
    await nextTick()
    expect(wrapper.find('[data-test="folder-status"]').text()).toBe(
      'The right listing stopped at 300,000 entries: 3 entries on the left were not compared, and entries past the limit are missing.',
    )
    wrapper.unmount()
  })
})
