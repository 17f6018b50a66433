export default {
  "encoding.title": "Encoding: choose another to read the file differently",
} as const
