export default {
  "tab.modified": "Unsaved changes",
  "tab.untitled": "Untitled {n}",
} as const
