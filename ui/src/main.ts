import { createApp } from 'vue';
import App from './App.vue';
import { backend } from './backend';
import { shell } from './shell';

declare global {
  interface Window {
    __UVO_E2E__?: boolean;
    __uvo?: { backend: typeof backend; shell: ReturnType<typeof shell> };
  }
}

// Browser tests set this flag before any page script runs to reach the facade from outside.
if (window.__UVO_E2E__) window.__uvo = { backend, shell: shell() };

createApp(App).mount('#app');
