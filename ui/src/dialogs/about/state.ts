// The About dialog's flag, set by the command help.about.
import { ref } from 'vue'

export const aboutOpen = ref(false)
