// The symbol kinds a palette row can show.
export type SymbolKind =
  | 'class' | 'method' | 'property' | 'enum' | 'interface' | 'function' | 'variable' | 'constant'
  | 'heading' | 'rule' | 'table' | 'section' | 'key'
