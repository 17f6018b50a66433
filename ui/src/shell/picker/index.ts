// Shows the in-page picker over the page and resolves with its answer; loaded on first use.

import { createApp } from 'vue';
import FilePicker from './FilePicker.vue';
import type { PickerRequest, TreeEntry } from './request';

export interface PickerBackend {
  list(folder: string): Promise<TreeEntry[]>;
  home(): Promise<string>;
}

export function showPicker(request: PickerRequest, backend: PickerBackend, host: HTMLElement = document.body) {
  return new Promise<null | string | string[]>((resolve) => {
    const container = document.createElement('div');
    host.append(container);
    const previous = document.activeElement as HTMLElement | null;
    const app = createApp(FilePicker, {
      request,
      list: backend.list,
      home: backend.home,
      onDone: (answer: null | string | string[]) => {
        app.unmount();
        container.remove();
        previous?.focus?.();
        resolve(answer);
      },
    });
    app.mount(container);
  });
}
