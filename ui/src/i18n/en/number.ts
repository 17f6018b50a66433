export default {
  "number.title": "Number selections",
  "number.message": "Start and step, such as 1405 or 10, 5 (top to bottom).",
  "number.ok": "Number",
  "number.invalid": "Write the start and step like this: 1405 or 10, 5.",
} as const
