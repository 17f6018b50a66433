export default {
  "error.notAvailable": "“{detail}” is not available in this version yet.",
  "keybindings.keysNotText": "the \"keys\" of the entry for {command} must be text",
} as const
