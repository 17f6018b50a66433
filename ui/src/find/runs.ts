// A matching line's text with its matches marked, as the directive v-runs:<mark class>="match"
// draws it: the element's text nodes and marks put in at once, for a list draws thousands of
// them in one go. A mark takes the element's scoped-style attribute, as one of the component's
// own template would.
import type { Directive } from 'vue'

import { matchRuns, type FindMatch } from './state'

function drawRuns(el: HTMLElement, match: FindMatch, markClass: string | undefined, scope: string | null): void {
  el.replaceChildren(
    ...matchRuns(match).map((run) => {
      if (!run.marked) return run.text
      const mark = document.createElement('mark')
      if (scope) mark.setAttribute(scope, '')
      if (markClass) mark.className = markClass
      mark.textContent = run.text
      return mark
    }),
  )
}

export const vRuns: Directive<HTMLElement, FindMatch> = {
  mounted: (el, { value, arg }, vnode) => drawRuns(el, value, arg, vnode.scopeId),
  updated: (el, { value, oldValue, arg }, vnode) => {
    if (value !== oldValue) drawRuns(el, value, arg, vnode.scopeId)
  },
}
