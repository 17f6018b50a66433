export default {
  "stripe.label": "Ferramentas",
} as const
