// The product logo in the picture that suits the theme in effect: the dark tile stands out on
// light surfaces too little, so light themes get the light one.
import { computed } from 'vue'

import { currentTheme } from '../themes'
import darkLogo from './icon.png'
import lightLogo from './icon-light.png'

export function logoFor(type: 'dark' | 'light'): string {
  return type === 'light' ? lightLogo : darkLogo
}

export const themeLogo = computed(() => logoFor(currentTheme.value.type))
