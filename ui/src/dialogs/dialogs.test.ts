// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import AppDialog from './AppDialog.vue'
import { holdFocus, returnFocusLater } from './focus'
import { answerDialog, askText, askUser, askUserSettleable, currentDialog, stacksButtons } from './queue'
import { dismissToast, dismissToastsWithKey, runToastAction, showToast, toasts } from './toasts'

describe('dialog queue', () => {
  it('shows questions one at a time and answers each caller', async () => {
    const first = askUser('One', undefined, [{ id: 'a', label: 'A' }])
    const second = askUser('Two', undefined, [{ id: 'b', label: 'B' }])
    expect(currentDialog.value?.title).toBe('One')
    answerDialog('a')
    expect(currentDialog.value?.title).toBe('Two')
    answerDialog('b')
    expect(currentDialog.value).toBeNull()
    expect(await first).toBe('a')
    expect(await second).toBe('b')
  })

  it('a question answered from elsewhere leaves the queue, shown or waiting', async () => {
    const shown = askUserSettleable('One', undefined, [{ id: 'a', label: 'A' }])
    const waiting = askUserSettleable('Two', undefined, [{ id: 'b', label: 'B' }])
    const last = askUser('Three', undefined, [{ id: 'c', label: 'C' }])
    waiting.settle('b')
    expect(await waiting.answer).toBe('b')
    shown.settle('a')
    expect(await shown.answer).toBe('a')
    expect(currentDialog.value?.title).toBe('Three')
    shown.settle('x')  // answered already: nothing happens
    expect(currentDialog.value?.title).toBe('Three')
    answerDialog('c')
    expect(await last).toBe('c')
    expect(currentDialog.value).toBeNull()
  })

  it('askText gives the edited text on OK and nothing on cancel', async () => {
    const ok = askText('Name', undefined, 'old', 'OK', 'Cancel')
    expect(currentDialog.value?.actions.map((a) => a.id)).toEqual(['cancel', 'ok'])
    currentDialog.value!.input!.value = 'new'
    answerDialog('ok')
    expect(await ok).toBe('new')
    const cancelled = askText('Name', undefined, 'old', 'OK', 'Cancel')
    answerDialog('cancel')
    expect(await cancelled).toBeUndefined()
  })

  it.each([
    [['Save', "Don't save", 'Cancel'], false],
    [['x'.repeat(20), 'y'.repeat(20), 'z'.repeat(9)], true],
    [['x'.repeat(40), 'y'.repeat(40)], false],
  ])('buttons %j stack: %s', (labels, stacked) => {
    expect(stacksButtons(labels.map((label, i) => ({ id: String(i), label })))).toBe(stacked)
  })
})

describe('AppDialog', () => {
  it('focuses the field with its text selected, Enter chooses the primary, Escape the cancel', async () => {
    const input = { value: 'draft' }
    const w = mount(AppDialog, {
      attachTo: document.body,
      props: { title: 'T', actions: [{ id: 'no', label: 'No' }, { id: 'yes', label: 'Yes', primary: true }], cancel: 'no', input },
    })
    await nextTick()
    await nextTick()
    const field = w.find('input').element as HTMLInputElement
    expect(document.activeElement).toBe(field)
    await w.find('input').setValue('edited')
    expect(input.value).toBe('edited')
    await w.find('input').trigger('keydown', { key: 'Enter' })
    await w.find('.overlay').trigger('keydown', { key: 'Escape' })
    expect(w.emitted('choose')).toEqual([['yes'], ['no']])
    w.unmount()
  })

  it('keeps Tab inside the dialog and ignores Escape without a cancel', async () => {
    const w = mount(AppDialog, {
      attachTo: document.body,
      props: { title: 'T', actions: [{ id: 'a', label: 'A' }, { id: 'b', label: 'B', focus: true }] },
    })
    await nextTick()
    await nextTick()
    const buttons = w.findAll('button')
    expect(document.activeElement).toBe(buttons[1].element)
    await buttons[1].trigger('keydown', { key: 'Tab' })
    expect(document.activeElement).toBe(buttons[0].element)
    await w.find('.overlay').trigger('keydown', { key: 'Escape' })
    expect(w.emitted('choose')).toBeUndefined()
    await buttons[0].trigger('click')
    expect(w.emitted('choose')).toEqual([['a']])
    w.unmount()
  })
})

describe('toasts', () => {
  afterEach(() => {
    toasts.splice(0)
    vi.useRealTimers()
  })

  it('info toasts go after 4 s, errors stay, a key keeps only the latest', () => {
    vi.useFakeTimers()
    const info = showToast('saved')
    showToast('failed', 'error')
    showToast('first', 'question', { key: 'k' })
    showToast('second', 'question', { key: 'k' })
    expect(toasts.map((t) => t.text)).toEqual(['saved', 'failed', 'second'])
    vi.advanceTimersByTime(4000)
    expect(toasts.find((t) => t.id === info)).toBeUndefined()
    expect(toasts.map((t) => t.text)).toEqual(['failed', 'second'])
    dismissToastsWithKey('k')
    dismissToast(9999)
    expect(toasts.map((t) => t.text)).toEqual(['failed'])
  })

  it('an action removes its toast before it runs', () => {
    let seen = -1
    const id = showToast('q', 'question', { actions: [{ label: 'Go', run: () => (seen = toasts.length) }] })
    const toast = toasts.find((t) => t.id === id)!
    runToastAction(toast, toast.actions![0])
    expect(seen).toBe(0)
  })
})

describe('holdFocus', () => {
  it('hands the focus back to the dialog when something behind it takes it, and lets other overlays keep theirs', () => {
    document.body.innerHTML = '<div id="box"><div id="list" tabindex="0"></div></div><textarea id="behind"></textarea>' +
      '<div role="menu"><button id="menu-item">item</button></div>'
    const box = document.getElementById('box')!
    const list = document.getElementById('list')!
    list.focus()
    const release = holdFocus(() => box, () => list)
    document.getElementById('behind')!.focus()
    expect(document.activeElement).toBe(list)
    document.getElementById('menu-item')!.focus()
    expect(document.activeElement?.id).toBe('menu-item')
    release()
    document.getElementById('behind')!.focus()
    expect(document.activeElement?.id).toBe('behind')
  })
})

describe('returnFocusLater', () => {
  it('gives the focus back once the box is gone, but not when a palette opened at once took it', async () => {
    document.body.innerHTML = '<textarea id="editor"></textarea><input id="palette">'
    const editor = document.getElementById('editor')!
    const palette = document.getElementById('palette')!
    // The box is gone and the focus fell to the page.
    editor.blur()
    returnFocusLater(editor)
    await new Promise((done) => setTimeout(done))
    expect(document.activeElement).toBe(editor)

    editor.blur()
    returnFocusLater(editor)
    palette.focus()
    await new Promise((done) => setTimeout(done))
    expect(document.activeElement).toBe(palette)
  })
})
