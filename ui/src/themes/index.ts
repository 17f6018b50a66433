// Themes: the colour records, the theme in effect, the editor's theme and the user's theme files.
export {
  allThemes,
  applyTheme,
  applyThemeNamed,
  builtinThemes,
  currentTheme,
  packageThemes,
  systemPrefersDark,
  themeByName,
  themeForSettings,
  themeNameFor,
  themeProperties,
  userThemes,
  type Theme,
  type TokenStyle,
} from './theme'
export { editorTheme, highlightStyle, mountHighlightStyle, themeExtensions } from './editor'
export { contrastRatio, isCssColor, lineHighlightOverlay, readableLinkColor } from './colour'
// colourMap and tokenMap keep only plain colours of a theme file's sections; every reader of theme
// files passes its sections through them.
export {
  colourMap,
  isThemeFile,
  loadUserThemes,
  newThemeFromCurrent,
  resolveUserThemes,
  themesFolder,
  tokenMap,
} from './user'
