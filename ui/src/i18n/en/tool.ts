export default {
  "tool.terminal.soon": "The terminal opens here.",
  "tool.problems.soon": "Problems of the open files appear here.",
  "tool.find.soon": "",
  "tool.close": "Hide",
  "tool.maximize": "Maximize",
  "tool.restore": "Restore",
} as const
