// One bridge call as an HTTP POST to <base>/__ipc/<command>, the form both the desktop shell's
// scheme and browser mode answer: 200 with the JSON or binary reply, 400 with the failure (413 with
// the bridge's failure for a body larger than the command takes, refused unread). Browser
// mode answers a failure with 200 and the header x-uvo-failed when asked to (x-uvo-failure: answer),
// so that the browser does not log a command's ordinary failure as an error of the page.

import type { InvokeBody, InvokeOptions } from './types';

export interface HttpBridge {
  base: string; // "uvo://localhost" or "" (the page's own origin)
  headers: () => Record<string, string>;
  fetch?: typeof fetch;
}

const jsonDecoder = new TextDecoder();

export async function httpInvoke(
  bridge: HttpBridge,
  command: string,
  body: InvokeBody = {},
  options: InvokeOptions = {},
): Promise<unknown> {
  const raw = body instanceof Uint8Array;
  const headers: Record<string, string> = {
    ...bridge.headers(),
    ...options.headers,
    'content-type': raw ? 'application/octet-stream' : 'application/json',
    'x-uvo-failure': 'answer',
  };
  const doFetch = bridge.fetch ?? fetch;
  let response: Response;
  try {
    response = await doFetch(`${bridge.base}/__ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers,
      body: raw ? (body as Uint8Array<ArrayBuffer>) : JSON.stringify(body),
    });
  } catch (error) {
    throw `the back end cannot be reached: ${String(error)}`;
  }
  const failed =
    response.status === 400 || response.status === 413 || (response.status === 200 && response.headers.get('x-uvo-failed') === '1')
  if (!failed && response.status === 200) {
    const type = response.headers.get('content-type') ?? '';
    if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
    // Read as bytes and decoded once: read as text, the page decodes a reply of megabytes (a
    // folder of many thousand entries) piece by piece as it arrives, several times slower.
    const text = jsonDecoder.decode(await response.arrayBuffer());
    return text === '' ? null : JSON.parse(text);
  }
  const text = await response.text();
  if (failed) {
    // A CommandError record, or the bridge's own failure text as a JSON string.
    let failure: unknown;
    try {
      failure = JSON.parse(text);
    } catch {
      failure = text;
    }
    throw failure;
  }
  throw `the bridge refused the call (${response.status}): ${text}`;
}
