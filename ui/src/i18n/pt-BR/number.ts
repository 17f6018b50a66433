export default {
  "number.title": "Numerar seleções",
  "number.message": "Início e passo, como 1405 ou 10, 5 (de cima para baixo).",
  "number.ok": "Numerar",
  "number.invalid": "Escreva o início e o passo assim: 1405 ou 10, 5.",
} as const
