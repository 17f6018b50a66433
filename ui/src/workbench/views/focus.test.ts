// @vitest-environment happy-dom
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import Palette from '../../commands/palette/Palette.vue'
import { closePalette, openPalette } from '../../commands/palette/state'
import AppDialog from '../../dialogs/AppDialog.vue'
import { currentGroup, openPath, type TextTab } from '../model'
import { header, openedText, resetModel, transport } from '../model/testing'
import EditorPane from './EditorPane.vue'

// The back end's answer to opening a file comes when the test says so, as on a busy machine.
function heldOpen(text: string) {
  let answer: ((reply: Uint8Array) => void) | null = null
  let path = ''
  transport().on('text_open', ({ body }) => {
    path = (body as { path: string }).path
    return new Promise((resolve) => (answer = resolve))
  })
  return async () => {
    while (!answer) await new Promise((resolve) => setTimeout(resolve, 0))
    answer(openedText(header(path, 'text', { size: text.length }), text))
  }
}

describe('an editor whose file arrives late', () => {
  const mounted: VueWrapper[] = []
  const attach = <T>(wrapper: T) => (mounted.push(wrapper as VueWrapper), wrapper)

  beforeEach(() => {
    resetModel()
    closePalette()
    document.body.innerHTML = ''
    attach(mount(EditorPane, { props: { group: currentGroup(), index: 0 }, attachTo: document.body }))
  })

  afterEach(() => {
    closePalette()
    mounted.splice(0).forEach((wrapper) => wrapper.unmount())
  })

  const editorHasFocus = () => !!document.activeElement?.closest('.cm-editor')

  it('takes the focus when nothing else has it', async () => {
    const release = heldOpen('<?php\necho 1;\n')
    const opening = openPath('/p/artisan')
    await release()
    expect(((await opening) as TextTab).doc.text()).toContain('echo 1;')
    await flushPromises()
    expect(editorHasFocus()).toBe(true)
  })

  it('leaves it to the palette opened while the file was read, and the palette gets the keys', async () => {
    const release = heldOpen('<?php\necho 1;\n')
    const opening = openPath('/p/artisan')
    openPalette('actions')
    const palette = attach(mount(Palette, { props: { kind: 'actions' }, attachTo: document.body }))
    await flushPromises()
    const field = palette.find<HTMLInputElement>('.palette__input').element
    expect(document.activeElement).toBe(field)

    await release()
    const tab = (await opening) as TextTab
    await flushPromises()
    await nextTick()
    expect(document.activeElement).toBe(field)
    expect(tab.doc.text()).toBe('<?php\necho 1;\n')
  })

  it('leaves it to a question asked while the file was read', async () => {
    const release = heldOpen('text\n')
    const opening = openPath('/p/notes.txt')
    const dialog = attach(
      mount(AppDialog, {
        props: { title: 'Open the folder how?', actions: [{ id: 'cancel', label: 'Cancel' }, { id: 'replace', label: 'Replace', primary: true }] },
        attachTo: document.body,
      }),
    )
    await flushPromises()
    const button = dialog.find<HTMLButtonElement>('button[data-action="1"]').element
    expect(document.activeElement).toBe(button)

    await release()
    await opening
    await flushPromises()
    expect(document.activeElement).toBe(button)
  })
})
