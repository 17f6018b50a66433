export default {
  "find.panel.title": "Find in files",
  "find.panel.searching": "Searching…",
  "find.panel.stop": "Stop",
  "find.panel.stopped": "Stopped: {lines} in {files} so far.",
  "find.panel.rowsShown": "The first {count} rows are shown.",
  "find.panel.close": "Close (Escape)",
  "find.results.empty": "Matches of Find in files ({keys}) are listed here.",
  "find.panel.limited": "The expression ran into its match limit in {files}: matches there may be missing.",
  "find.panel.limitedFile": "{path}: searched only up to the match limit",
} as const
