// The question dialog's queue: any part of the interface asks; the questions show one at a time,
// in the order asked, and each caller gets its own answer.
import { shallowRef } from 'vue'

export interface DialogAction {
  id: string
  label: string
  primary?: boolean
  danger?: boolean
  focus?: boolean
}

export interface DialogRequest {
  title: string
  message?: string
  actions: DialogAction[]
  cancel?: string
  input?: { value: string }
  answer: (id: string) => void
}

export const currentDialog = shallowRef<DialogRequest | null>(null)
const waiting: DialogRequest[] = []

function enqueue(request: DialogRequest) {
  if (currentDialog.value) waiting.push(request)
  else currentDialog.value = request
}

export function askUser(title: string, message: string | undefined, actions: DialogAction[], cancel?: string): Promise<string> {
  return new Promise((resolve) => enqueue({ title, message, actions, cancel, answer: resolve }))
}

// A question that something besides the dialog may answer too (a paired device): `settle`
// answers it whether it shows or still waits its turn; once answered, `settle` does nothing.
export function askUserSettleable(
  title: string,
  message: string | undefined,
  actions: DialogAction[],
  cancel?: string,
): { answer: Promise<string>; settle: (id: string) => void } {
  let request!: DialogRequest
  const answer = new Promise<string>((resolve) => {
    request = { title, message, actions, cancel, answer: resolve }
    enqueue(request)
  })
  const settle = (id: string) => {
    if (currentDialog.value === request) return answerDialog(id)
    const at = waiting.indexOf(request)
    if (at < 0) return
    waiting.splice(at, 1)
    request.answer(id)
  }
  return { answer, settle }
}

export function askText(
  title: string,
  message: string | undefined,
  initial: string,
  okLabel: string,
  cancelLabel: string,
): Promise<string | undefined> {
  const input = { value: initial }
  return new Promise((resolve) =>
    enqueue({
      title,
      message,
      actions: [
        { id: 'cancel', label: cancelLabel },
        { id: 'ok', label: okLabel, primary: true },
      ],
      cancel: 'cancel',
      input,
      answer: (id) => resolve(id === 'ok' ? input.value : undefined),
    }),
  )
}

// The shown request is answered: the next one shows first, then the caller hears its answer.
export function answerDialog(id: string): void {
  const answered = currentDialog.value
  currentDialog.value = waiting.shift() ?? null
  answered?.answer(id)
}

// Buttons stack when there are many with long labels.
export function stacksButtons(actions: DialogAction[]): boolean {
  return actions.length > 2 && actions.reduce((n, a) => n + a.label.length, 0) > 48
}
