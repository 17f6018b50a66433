// The keybindings dialog's flag, kept outside the component so that a command can open it.
import { ref } from 'vue'

export const keybindingsOpen = ref(false)

export function openKeybindings(): void {
  keybindingsOpen.value = true
}
