// The page's one door to the shell: it alone knows which transport the page is on (the
// desktop shell, browser mode, or none) and offers the rest of the front end invoke, channels,
// event subscriptions, the calling window's label and the file dialogs.

import { translate } from '../i18n';
import { BrowserTransport, labelFromSearch, takeToken } from './browser';
import type { Channel, ChannelOptions } from './channel';
import { DesktopTransport } from './desktop';
import { MemoryTransport, NoShellTransport } from './memory';
import { PushRouter } from './router';
import type { PickerRequest, TreeEntry } from './picker/request';
import type { EventRecord, InvokeBody, InvokeOptions, Transport } from './types';

const SHOW_ALL_BUT_HIDDEN = { showHidden: false, folderExcludes: [], fileExcludes: [], useGitignore: false };

export type { Channel, ChannelOptions } from './channel';
export { endsStream } from './channel';
export type { EventRecord, InvokeBody, ShellKind, Transport } from './types';
export { MemoryTransport, NoShellTransport } from './memory';

declare global {
  interface Window {
    __UVO_SHELL__?: { kind: string; label: string; absentFonts?: string[]; language?: string };
  }
}

/** Picks the transport once, from what the page was given when it loaded. */
const TOKEN_KEY = 'uvo:token';

function readTabToken(win: Window): string | null {
  try {
    return win.sessionStorage?.getItem(TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

function writeTabToken(win: Window, token: string): void {
  try {
    win.sessionStorage?.setItem(TOKEN_KEY, token);
  } catch {
    // Without tab storage a reload asks for the printed address again.
  }
}

// The page's font families the desktop shell found missing on this system; none elsewhere.
export function absentFonts(win: Window | undefined = typeof window === 'undefined' ? undefined : window): readonly string[] {
  const told = win?.__UVO_SHELL__?.absentFonts;
  return Array.isArray(told) ? told.filter((family): family is string => typeof family === 'string') : [];
}

export function detectTransport(win: Window, development: boolean): Transport {
  const present = win.__UVO_SHELL__;
  if (present?.kind === 'desktop') return new DesktopTransport(present.label || 'main', win);
  const { token: fromAddress, rest } = takeToken(win.location.hash);
  if (fromAddress) {
    // The token must not stay in the address bar, the history or a bookmark.
    win.history.replaceState(null, '', win.location.pathname + win.location.search + rest);
  }
  // The tab keeps it for itself, so that reloading the page keeps working; it goes when the tab
  // closes, and the back end's next launch has another one.
  const token = fromAddress ?? readTabToken(win);
  if (token) {
    if (fromAddress) writeTabToken(win, fromAddress);
    return new BrowserTransport(labelFromSearch(win.location.search), token, win.location.origin);
  }
  if (development) return new MemoryTransport();
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(win.location.hostname);
  return new NoShellTransport(loopback ? NoShellTransport.tokenless : NoShellTransport.outside);
}

// The native dialogs' buttons in the interface's language.
function dialogLabels(accept: string): { acceptLabel: string; cancelLabel: string } {
  return { acceptLabel: accept, cancelLabel: translate('dialog.cancel') };
}

/** The bridge as the front end uses it, over one transport. */
export class Shell {
  private readonly router = new PushRouter();

  constructor(readonly transport: Transport) {
    transport.connect(this.router.deliver);
  }

  get kind() {
    return this.transport.kind;
  }

  get label(): string {
    return this.transport.label;
  }

  invoke(command: string, body?: InvokeBody, options?: InvokeOptions): Promise<unknown> {
    return this.transport.invoke(command, body, options);
  }

  /**
   * A channel whose messages go to `onMessage`, in order; pass it as an argument value. It is
   * released after the last record of its stream (`options.ends`) or by its `close()`.
   */
  channel<T = unknown>(onMessage: (message: T) => void, options?: ChannelOptions): Channel<T> {
    return this.router.openChannel(onMessage, options);
  }

  /** How many channels are still registered. */
  get openChannels(): number {
    return this.router.openChannels;
  }

  /**
   * Subscribes to a back-end event by name, whichever window it was addressed to that reaches
   * this page. Resolves with the function that ends the subscription.
   */
  async listen(event: string, handler: (record: EventRecord) => void): Promise<() => Promise<void>> {
    const id = this.router.addListener(event, handler);
    try {
      await this.invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      this.router.removeListener(event, id);
      throw error;
    }
    return async () => {
      this.router.removeListener(event, id);
      await this.invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  /** Sends an event to every window ("plugin:event|emit") or to one ("emit_to"). */
  emit(event: string, payload: unknown, target?: string): Promise<unknown> {
    return target === undefined
      ? this.invoke('plugin:event|emit', { event, payload })
      : this.invoke('plugin:event|emit_to', { target, event, payload });
  }

  /**
   * Browser mode's new window: a browser tab on the back end's page for that window. Only a path
   * of this origin is opened. Answers whether a tab was asked for.
   */
  openWindowTab(path: string, win: Window = window): boolean {
    if (!(this.transport instanceof BrowserTransport) || !path.startsWith('/') || path.startsWith('//')) return false;
    return win.open(this.transport.pageAddress(path), '_blank') !== null;
  }

  /**
   * The "open" file dialog: null when cancelled, one path, or a list of paths. With `projects`
   * a folder dialog also offers the project files among the folders: the system's dialog picks
   * either folders or files, never both, so the page's own dialog does that in the window too.
   */
  openDialog(options: { multiple: boolean; directory: boolean; title: string | null; projects?: boolean }): Promise<unknown> {
    const { projects, ...native } = options;
    if (this.kind === 'browser' || (native.directory && projects)) {
      const mode = native.directory ? (projects ? 'project' : 'folder') : native.multiple ? 'files' : 'file';
      return this.inPagePicker({ mode, title: native.title, defaultPath: null });
    }
    return this.invoke('plugin:dialog|open', { options: { ...native, ...dialogLabels(translate('dialog.open')) } });
  }

  /** The "save" file dialog: null when cancelled, or the path. */
  saveDialog(options: { title: string | null; defaultPath: string | null }): Promise<unknown> {
    if (this.kind === 'browser') return this.inPagePicker({ mode: 'save', ...options });
    return this.invoke('plugin:dialog|save', { options: { ...options, ...dialogLabels(translate('dialog.save')) } });
  }

  // A browser tab has no native file dialog: the page shows its own over the back end's folders.
  private async inPagePicker(request: PickerRequest): Promise<unknown> {
    const { showPicker } = await import('./picker');
    return showPicker(request, {
      list: (folder) => this.invoke('tree_list', { path: folder, filters: SHOW_ALL_BUT_HIDDEN }) as Promise<TreeEntry[]>,
      home: () => this.invoke('plugin:path|resolve_directory', { directory: 'home' }) as Promise<string>,
    });
  }

  /** A window operation of the shell's window plugin on this window ("show", "close" ...). */
  window(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.invoke(`plugin:window|${command}`, { label: this.label, ...args });
  }
}

let current: Shell | null = null;

/** The page's shell, chosen the first time it is asked for and never again. */
export function shell(): Shell {
  current ??= new Shell(detectTransport(window, import.meta.env.DEV || import.meta.env.MODE === 'test'));
  return current;
}
