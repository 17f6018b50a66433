// How the chat panel reads a provider's model list: which models make images, and which listing
// failures are no failure at all.

export interface Model {
  id: string
  name: string
  image: boolean
}

/** The back end's rule for a model id without a flag of its own, applied to a typed id. */
export function imageByName(id: string): boolean {
  const lower = id.replace(/[A-Z]/g, (c) => c.toLowerCase())
  return (
    lower.startsWith('gpt-image') ||
    lower.startsWith('dall-e') ||
    lower.startsWith('imagen') ||
    lower.startsWith('imagem-') ||
    (lower.startsWith('grok') && lower.includes('image'))
  )
}

/** A listed model decides by its flag; an id typed by the user by its name. */
export function isImageModel(id: string, listed: readonly Model[]): boolean {
  const known = listed.find((m) => m.id === id)
  return known ? known.image : imageByName(id)
}

/** A custom provider without a model list gets a field for the model id instead of an error;
 *  a fixed provider's listing always lists, so its failure is shown. */
export function listMissing(providerId: string, error: unknown): boolean {
  return providerId.startsWith('custom:') && (error as { rudi?: unknown } | null)?.rudi === 'agent.api.noList'
}
