// What the About dialog tells of the running build, read from the web view's user-agent text.

// The product's web site, as the back end's links open it.
export const SITE_HOST = 'uvorudi.quenlow.com'

export function systemText(agent: string): string {
  const os = agent.includes('Windows')
    ? 'Windows'
    : agent.includes('Mac OS X') || agent.includes('Macintosh')
      ? 'macOS'
      : agent.includes('Linux')
        ? 'Linux'
        : '?'
  const lower = agent.toLowerCase()
  const arch = /arm64|aarch64/.test(lower) ? 'ARM64' : /x64|x86_64|win64|wow64|amd64/.test(lower) ? 'x64' : ''
  return arch ? `${os} ${arch}` : os
}

export function engineText(agent: string): string {
  const edge = /Edg\/([\w.]+)/.exec(agent)
  if (edge) return `WebView2 ${edge[1]}`
  const webkit = /AppleWebKit\/([\w.]+)/.exec(agent)
  return webkit ? `WebKit ${webkit[1]}` : ''
}

export interface Facts {
  version: string
  core: string
  system: string
  engine: string
}

/** The lines "Copy details" puts on the clipboard; the engine line only when it is known. */
export function detailsText(facts: Facts, t: (key: string) => string): string {
  const lines = [
    `Uvo Rudi ${facts.version}`,
    `${t('about.core')}: ${facts.core}`,
    `${t('about.system')}: ${facts.system}`,
  ]
  if (facts.engine) lines.push(facts.engine)
  return lines.join('\n')
}
