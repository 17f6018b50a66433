export default {
  "notice.pathCopied": "Path copied.",
  "notice.fullScreenRefused": "The browser did not allow full screen for this page; use the browser's own full-screen key (F11).",
  "notice.clipboardRefused": "The browser does not let this page read the clipboard; paste with Ctrl+V, then run Indent lines again on the pasted text.",
} as const
