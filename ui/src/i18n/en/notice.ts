export default {
  "notice.pathCopied": "Path copied.",
  "notice.fullScreenRefused": "The browser did not allow full screen for this page; use the browser's own full-screen key (F11).",
  "notice.clipboardRefused": "The browser does not let this page read the clipboard; paste with Ctrl+V, then run Indent lines again on the pasted text.",
  "notice.clipboardReadRefused": "The browser does not let this page read the clipboard; allow it in the site's settings, or paste with the browser's own Paste.",
  "notice.clipboardWriteRefused": "The browser did not let this page write to the clipboard; nothing was copied, and a Cut left the text in place.",
} as const
