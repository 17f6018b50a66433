import { createApp } from 'vue'
import App from './App.vue'
import './styles/index.css'
import { backend } from './backend'
import { findResults, searchFor } from './find/state'
import { dropAbsentStackFonts } from './main/fonts'
import { mark, startupReads } from './main/startup'
import { windowKey } from './main/window'
import { shell } from './shell'
import { uiLanguage } from './i18n'

declare global {
  interface Window {
    __UVO_E2E__?: boolean
    __uvo?: {
      backend: typeof backend
      shell: ReturnType<typeof shell>
      windowKey: string
      find: { searchFor: typeof searchFor; results: typeof findResults }
      editorLibrary: typeof editorLibrary
    }
  }
}

// The editor library itself and the language modes, for benchmarks that set a bare view beside ours.
const editorLibrary = async () => {
  const [view, state, language, cursors] = await Promise.all([
    import('@codemirror/view'),
    import('@codemirror/state'),
    import('@codemirror/language'),
    import('./editor/cursors'),
  ])
  return { view, state, language, cursors }
}

// Browser tests set this flag before any page script runs to reach the facade from outside.
if (window.__UVO_E2E__) window.__uvo = { backend, shell: shell(), windowKey, find: { searchFor, results: findResults }, editorLibrary }

// The page speaks the interface's language: screen readers, hyphenation and the engine's own
// texts follow it.
document.documentElement.lang = uiLanguage

// The reads start-up needs leave before the component tree is built.
if (shell().kind !== 'none') startupReads()
mark('uvo:main')
dropAbsentStackFonts()
createApp(App).mount('#app')
