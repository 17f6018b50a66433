export default {
  "tool.terminal.soon": "The terminal is not part of this version yet.",
  "tool.problems.soon": "Problems come from the language servers, which are not part of this version yet.",
  "tool.find.soon": "",
  "tool.close": "Hide",
  "tool.maximize": "Maximize",
  "tool.restore": "Restore",
} as const
