export default {
  "stripe.label": "Tools",
} as const
