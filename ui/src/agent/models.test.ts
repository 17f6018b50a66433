import { describe, expect, it } from 'vitest'
import { isImageModel, listMissing, type Model } from './models'

describe('image models', () => {
  const listed: Model[] = [
    { id: 'chat-1', name: 'Chat', image: false },
    { id: 'painter', name: 'Painter', image: true },
    // The provider's own flag wins over the name.
    { id: 'dall-e-3', name: 'dall-e-3', image: false },
  ]
  it('takes a listed model’s flag and judges a typed id by its name', () => {
    const cases: [string, boolean][] = [
      ['chat-1', false],
      ['painter', true],
      ['dall-e-3', false],
      ['gpt-image-1', true],
      ['GPT-Image-1', true],
      ['DALL-E-2', true],
      ['imagen-4.0-generate', true],
      ['imagem-x', true],
      ['imagemx', false],
      ['grok-2-image', true],
      ['grok-2', false],
      ['my-gpt-image', false],
      ['', false],
    ]
    for (const [id, image] of cases) expect(isImageModel(id, listed), id).toBe(image)
  })
})

describe('model list failures', () => {
  it('hides a missing list only for custom providers', () => {
    const noList = { rudi: 'agent.api.noList', message: 'HTTP 404' }
    expect(listMissing('custom:local', noList)).toBe(true)
    expect(listMissing('openai', noList)).toBe(false)
    expect(listMissing('anthropic', noList)).toBe(false)
    expect(listMissing('custom:local', { rudi: 'agent.api.badKey' })).toBe(false)
    expect(listMissing('custom:local', new Error('x'))).toBe(false)
    expect(listMissing('custom:local', null)).toBe(false)
  })
})
