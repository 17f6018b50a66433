// Runs one regular-expression test away from the window, so a pattern that backtracks without end
// can be stopped from outside (the window terminates this worker when it takes too long).
self.onmessage = (event: MessageEvent<{ source: string; flags: string; text: string }>) => {
  const { source, flags, text } = event.data
  let answer: boolean | 'invalid'
  try {
    answer = new RegExp(source, flags).test(text)
  } catch {
    answer = 'invalid'
  }
  self.postMessage(answer)
}
