export default {
  "theme.created": "Theme “{name}” created. Change the colors in the file and save: the theme updates at once.",
  "theme.newName": "My theme",
  "theme.userError": "The theme {name} has an error: {detail}",
} as const
