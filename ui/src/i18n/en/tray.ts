export default {
  "tray.open": "Open Uvo Rudi",
  "tray.startMcp": "Turn on MCP (AI agents)",
  "tray.stopMcp": "Turn off MCP (AI agents)",
  "tray.exit": "Exit",
  "tray.tooltip": "Uvo Rudi",
  "tray.tooltipMcp": "Uvo Rudi · MCP on (AI agents)",
  "tray.tooltipRc": "Uvo Rudi · Remote Control on (the agent goes on from the phone)",
} as const
