export default {
  "app.integrated": "Uvo Rudi integrated with the system: shortcut, icon and {n} file types.",
} as const
