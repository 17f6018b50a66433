// The document outline and what is built on it.
export { flattenSymbols, outline, symbolPath, symbolsAt, OUTLINE_PARSE_MS, type OutlineKind, type OutlineSymbol } from './outline'
export { pathSegments, symbolCrumbs, type SymbolCrumb } from './crumbs'
