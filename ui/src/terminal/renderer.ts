// Which renderer draws a terminal: "webgl" and "dom" as set; "auto" draws with WebGL except on
// Linux, whose web views draw text faster through the DOM than through a WebGL context that is
// often a software one.
export type TerminalRenderer = 'webgl' | 'dom'

export function terminalRenderer(
  choice: unknown,
  platform: string = typeof navigator === 'undefined' ? '' : navigator.platform || navigator.userAgent,
): TerminalRenderer {
  if (choice === 'webgl' || choice === 'dom') return choice
  return /Linux/i.test(platform) ? 'dom' : 'webgl'
}
