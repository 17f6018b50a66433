export default {
  "editor.format.unknown": "Can't format {name}. Choose the tab's language in the status bar and try again.",
  "editor.format.same": "The text is already formatted.",
  "editor.format.failed": "Could not format: {error}",
  "editor.format.tooBig": "The text is too big to format here (over 5 MB). Select a part of it.",
} as const
