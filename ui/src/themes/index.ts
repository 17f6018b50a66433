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
export { isThemeFile, loadUserThemes, newThemeFromCurrent, resolveUserThemes, themesFolder } from './user'
