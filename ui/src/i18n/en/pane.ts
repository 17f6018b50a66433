export default {
  "pane.hint.everywhere": "Search everywhere",
  "pane.hint.gotoFile": "Go to file",
  "pane.hint.recent": "Recent files",
  "pane.hint.new": "New file",
  "pane.hint.focus": "Focus mode",
} as const
