// The colour record of a theme and the theme in effect. The themes module fills in the built-in
// themes, the user's themes and the choice that follows the settings.
import { shallowRef } from 'vue'

export type TokenStyle = string | { color?: string; italic?: boolean; bold?: boolean; underline?: boolean }

export interface Theme {
  name: string
  type: 'dark' | 'light'
  ui: Record<string, string>
  editor: Record<string, string>
  tokens: Record<string, TokenStyle>
  terminal: Record<string, string>
}

// Until the themes module applies the settings, the window shows the default dark theme's ground.
export const currentTheme = shallowRef<Theme>({
  name: 'Uvo Grafite',
  type: 'dark',
  ui: { bg: '#1e1f22', text: '#dfe1e5' },
  editor: { bg: '#1e1f22', text: '#bcbec4' },
  tokens: {},
  terminal: {},
})
