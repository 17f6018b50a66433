// Builds the back-end facade from the method table: one method per command, per event and the
// four pickers. The facade only shapes calls; it keeps no state, retries nothing and shows
// nothing: a failure rejects with the back end's value untouched.

import type { Channel, InvokeBody, Shell } from '../shell';
import { commandRows, eventRows, type CommandRow, type Field, type Param } from './table';
import { decodeOpenedText, decodeSearchBatch, percentEncode } from './wire';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Method = (...args: any[]) => Promise<any>;
export type Backend = Record<string, Method>;

type Callback = (...args: unknown[]) => void;

function put(args: Record<string, unknown>, field: Field, value: unknown): void {
  if (value !== undefined) args[field.name] = value;
  else if (field.fallback !== undefined) args[field.name] = structuredClone(field.fallback);
  else if (field.optional) args[field.name] = null;
  // A required parameter left out is not sent: the command reports the key as missing.
}

function channelCallback(param: Extract<Param, { kind: 'channel' }>, callback: unknown): (m: unknown) => void {
  const call = typeof callback === 'function' ? (callback as Callback) : () => {};
  switch (param.reduce) {
    case 'line':
      return (m) => call((m as { line?: unknown } | null)?.line);
    case 'exit':
      return (m) => {
        const record = m as { type?: unknown; rudi?: unknown } | null;
        if (record?.type === 'exit') call(record.rudi);
      };
    case 'search':
      return (m) => call(m instanceof Uint8Array ? decodeSearchBatch(m) : m);
    default:
      return (m) => call(m);
  }
}

interface Call {
  args: Record<string, unknown>;
  /** Closes the call's channels. */
  release: () => void;
}

function argumentsRecord(shell: Shell, row: CommandRow, given: unknown[]): Call {
  const args: Record<string, unknown> = {};
  // The channels of one call belong to one stream (a terminal's output and its events): when
  // one of them is released, so are the others.
  const group: Channel[] = [];
  const release = () => group.forEach((channel) => channel.close());
  row.params.forEach((param, i) => {
    const value = given[i];
    if (param.kind === 'value') put(args, param, value);
    else if (param.kind === 'spread') {
      const record = (value ?? {}) as Record<string, unknown>;
      for (const field of param.fields) put(args, field, record[field.name]);
    } else {
      const channel = shell.channel(channelCallback(param, value), { onRelease: release });
      group.push(channel);
      args[param.key] = channel;
    }
  });
  if (row.addsWindow) args.window = shell.label;
  return { args, release };
}

// A refused call starts no stream: its channels would otherwise wait for messages for ever.
async function send(call: Call, invoke: (args: Record<string, unknown>) => Promise<unknown>): Promise<unknown> {
  try {
    return await invoke(call.args);
  } catch (error) {
    call.release();
    throw error;
  }
}

function commandMethod(shell: Shell, row: CommandRow): Method {
  const utf8 = new TextEncoder();
  const call = (given: unknown[], shape: (args: Record<string, unknown>) => InvokeBody = (args) => args) =>
    send(argumentsRecord(shell, row, given), (args) => shell.invoke(row.command, shape(args)));
  switch (row.shape) {
    case 'meta':
      return (text: string, meta: unknown) =>
        shell.invoke(row.command, utf8.encode(text ?? ''), { headers: { 'x-meta': percentEncode(JSON.stringify(meta)) } });
    case 'buffer':
      return (id: string, text: string) =>
        shell.invoke(row.command, utf8.encode(text ?? ''), { headers: { 'x-buffer': String(id) } });
    case 'text':
      return async (...given: unknown[]) => decodeOpenedText(await call(given));
    case 'options':
      return (...given: unknown[]) => call(given, (options) => ({ options }));
    case 'record':
      return (record: Record<string, unknown>) => shell.invoke(row.command, record ?? {});
    default:
      return (...given: unknown[]) => call(given);
  }
}

function firstPath(reply: unknown): string | null {
  if (typeof reply === 'string') return reply;
  if (Array.isArray(reply) && typeof reply[0] === 'string') return reply[0];
  return null;
}

function pickers(shell: Shell): Backend {
  return {
    pickFile: async (title?: string) =>
      firstPath(await shell.openDialog({ multiple: false, directory: false, title: title ?? null })),
    pickFiles: async (title?: string) => {
      const reply = await shell.openDialog({ multiple: true, directory: false, title: title ?? null });
      if (Array.isArray(reply)) return reply;
      return typeof reply === 'string' ? [reply] : [];
    },
    // With `projects`, a project file may be chosen instead of a folder where the dialog can.
    pickFolder: async (title?: string, options?: { projects?: boolean }) =>
      firstPath(
        await shell.openDialog({ multiple: false, directory: true, title: title ?? null, ...(options?.projects ? { projects: true } : {}) }),
      ),
    pickSavePath: async (title?: string, defaultPath?: string) =>
      firstPath(await shell.saveDialog({ title: title ?? null, defaultPath: defaultPath ?? null })),
  };
}

export function createBackend(shell: Shell): Backend {
  const backend: Backend = {};
  for (const row of commandRows) backend[row.method] = commandMethod(shell, row);
  for (const row of eventRows) {
    backend[row.method] = (handler: Callback) =>
      shell.listen(row.event, ({ payload }) => {
        if (row.gives === 'payload') handler(payload);
        else handler(...row.gives.map((key) => (payload as Record<string, unknown> | null)?.[key]));
      });
  }
  Object.assign(backend, pickers(shell));
  return Object.freeze(backend);
}
