// The application menu's code entry.
export default {
  'menu.rudi': 'Code',
}
