export default {
  "notice.pathCopied": "Path copied.",
} as const
