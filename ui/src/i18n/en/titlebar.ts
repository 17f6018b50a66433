export default {
  "titlebar.menu": "Main menu",
  "titlebar.noProject": "No project",
  "titlebar.enterFocus": "Focus mode: no side panels",
  "titlebar.leaveFocus": "Back to the standard mode",
  "titlebar.searchEverywhere": "Search everywhere",
  "titlebar.minimize": "Minimize",
  "titlebar.maximize": "Maximize",
  "titlebar.close": "Close",
  "titlebar.projects": "Projects: favorites and recent",
  "titlebar.closeToTray": "Close to the tray (Ctrl+click: quit for real)",
} as const
