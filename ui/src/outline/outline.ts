// The document outline: named symbols (classes, functions, headings, style rules …) read from the
// editor's syntax tree, with no language server. SQL and Blade are scanned with patterns instead,
// their trees saying little about what a reader looks for.
import { ensureSyntaxTree, syntaxTree } from '@codemirror/language'
import type { EditorState } from '@codemirror/state'
import type { SyntaxNode, Tree } from '@lezer/common'

export type OutlineKind =
  | 'class' | 'interface' | 'enum' | 'method' | 'function' | 'property' | 'constant'
  | 'heading' | 'rule' | 'variable' | 'table' | 'section'

export interface OutlineSymbol {
  name: string
  kind: OutlineKind
  from: number
  to: number
  // Where the name stands: navigation puts the caret there.
  at: number
  children: OutlineSymbol[]
  visibility?: 'public' | 'protected' | 'private'
  isStatic?: true
  type?: string
}

// The parse time one outline may add to what the editor already parsed.
export const OUTLINE_PARSE_MS = 150

const NODE_KINDS: Record<string, OutlineKind> = {}
const kindsOf = (kind: OutlineKind, names: string[]) => names.forEach((name) => (NODE_KINDS[name] = kind))
kindsOf('class', [
  'ClassDeclaration', 'TraitDeclaration', 'ClassExpression', 'ClassDefinition', 'StructItem', 'ImplItem',
  'TypeSpec', 'StructSpecifier', 'ClassSpecifier', 'UnionSpecifier',
])
kindsOf('interface', ['InterfaceDeclaration', 'TypeAliasDeclaration', 'TraitItem'])
kindsOf('enum', ['EnumDeclaration', 'EnumItem', 'EnumSpecifier'])
kindsOf('method', ['MethodDeclaration', 'MethodDecl', 'ConstructorDeclaration', 'MethodElem'])
kindsOf('function', ['FunctionDefinition', 'FunctionDeclaration', 'FunctionItem', 'FunctionDecl'])
kindsOf('property', ['PropertyDeclaration', 'PropertyParameter'])
kindsOf('constant', ['ConstDeclaration', 'EnumCase', 'EnumConstant'])
kindsOf('rule', ['RuleSet'])

// In the order they are looked for among a node's children: Rust's function name (BoundIdentifier)
// before the return type's TypeIdentifier, Go's method name (FieldName) once its receiver's
// names are passed.
const NAME_NODES = [
  'Name', 'VariableDefinition', 'PropertyDefinition', 'TypeDefinition', 'VariableName', 'Identifier',
  'BoundIdentifier', 'TypeIdentifier', 'FieldIdentifier', 'DefName', 'PropertyName', 'Definition', 'FieldName',
]
const NAME_SET = new Set(NAME_NODES)
const TYPE_NODES = new Set(['NamedType', 'OptionalType', 'UnionType', 'IntersectionType', 'DisjunctiveNormalFormType'])
const DECLARATIONS = new Set(['PropertyDeclaration', 'ConstDeclaration'])
const MODIFIERS_END = new Set(['ParamList', 'Block', 'VariableDeclarator'])
const VISIBILITIES = new Set(['public', 'protected', 'private'])
const HEADING = /^(?:ATXHeading([1-6])|SetextHeading([12]))$/
const RULE_NAME_MAX = 80

const text = (state: EditorState, from: number, to: number) => state.doc.sliceString(from, to)

function headingLevel(name: string): number | null {
  const found = HEADING.exec(name)
  return found ? Number(found[1] ?? found[2]) : null
}

function headingName(state: EditorState, node: SyntaxNode): string {
  const firstLine = text(state, node.from, Math.min(node.to, state.doc.lineAt(node.from).to))
  return firstLine.replace(/^[#\s]+/, '').replace(/[\s#]+$/, '')
}

function ruleName(state: EditorState, node: SyntaxNode): string {
  const block = node.getChild('Block')
  const selector = text(state, node.from, block ? block.from : node.to).trim().replace(/\s+/g, ' ')
  return selector.length > RULE_NAME_MAX ? `${selector.slice(0, RULE_NAME_MAX)}…` : selector
}

function firstDescendantNamed(node: SyntaxNode): SyntaxNode | null {
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (NAME_SET.has(child.name)) return child
    const deeper = firstDescendantNamed(child)
    if (deeper) return deeper
  }
  return null
}

// C and C++: a function's name is its declarator's, which the return type, an attribute or a
// template's types stand before ("std::optional<int> Widget::find(…)", "[[noreturn]] void fail()").
// Pointer and reference declarators wrap the function's declarator ("int* at(…)").
const WRAPPING_DECLARATORS = new Set(['PointerDeclarator', 'ReferenceDeclarator'])
const DECLARATOR_NAMES = new Set(['Identifier', 'FieldIdentifier', 'ScopedIdentifier', 'DestructorName', 'OperatorName', 'TemplateFunction'])

function functionDeclarator(node: SyntaxNode): SyntaxNode | null {
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.name === 'FunctionDeclarator') return child
    if (WRAPPING_DECLARATORS.has(child.name)) {
      const inner = functionDeclarator(child)
      if (inner) return inner
    }
  }
  return null
}

function declaratorName(declarator: SyntaxNode): SyntaxNode | null {
  for (let child = declarator.firstChild; child; child = child.nextSibling) if (DECLARATOR_NAMES.has(child.name)) return child
  return null
}

function nameNode(node: SyntaxNode): SyntaxNode | null {
  const declarator = functionDeclarator(node)
  if (declarator) return declaratorName(declarator)
  for (const name of NAME_NODES) {
    const child = node.getChild(name)
    if (child) return child
  }
  return firstDescendantNamed(node)
}

interface Named {
  name: string
  at: number
}

function plainName(state: EditorState, node: SyntaxNode): Named | null {
  const found = nameNode(node)
  if (!found) return null
  const name = text(state, found.from, found.to)
  return name ? { name, at: found.from } : null
}

// The names a property or constant declaration introduces, one per declarator. A declaration
// without declarators (a class field of the script languages) is named like any other node.
function declaredNames(state: EditorState, node: SyntaxNode): Named[] {
  const names: Named[] = []
  for (const declarator of node.getChildren('VariableDeclarator')) {
    const found = declarator.getChild('VariableName') ?? declarator.getChild('Name')
    if (found) names.push({ name: text(state, found.from, found.to), at: found.from })
  }
  if (names.length) return names
  const named = plainName(state, node)
  return named ? [named] : []
}

function modifiers(state: EditorState, node: SyntaxNode): Pick<OutlineSymbol, 'visibility' | 'isStatic' | 'type'> {
  const result: Pick<OutlineSymbol, 'visibility' | 'isStatic' | 'type'> = {}
  for (let child = node.firstChild; child && !MODIFIERS_END.has(child.name); child = child.nextSibling) {
    if (child.name === 'Visibility') {
      const visibility = text(state, child.from, child.to).toLowerCase()
      if (VISIBILITIES.has(visibility)) result.visibility = visibility as OutlineSymbol['visibility']
    } else if (child.name === 'static') {
      result.isStatic = true
    } else if (TYPE_NODES.has(child.name) && result.type === undefined) {
      result.type = text(state, child.from, child.to)
    }
  }
  return result
}

// A script's `const x = …`: a function when bound to one, otherwise a variable.
function variableSymbol(state: EditorState, node: SyntaxNode): OutlineSymbol | null {
  const definition = node.getChild('VariableDefinition')
  if (!definition) return null
  const after = text(state, definition.to, Math.min(node.to, definition.to + 120))
  const isFunction = /^\s*=\s*(?:async\b\s*)?(?:\(|function\b|[\p{L}\p{N}_$]+\s*=>)/u.test(after)
  return {
    name: text(state, definition.from, definition.to),
    kind: isFunction ? 'function' : 'variable',
    from: node.from,
    to: node.to,
    at: definition.from,
    children: [],
  }
}

// A C or C++ declaration that declares a function (a prototype, a member function of a class):
// a method inside a class, else a function. Other declarations are no symbol, but for the fields
// of a class or struct (C, C++, Java), one property per name.
const C_DECLARATIONS = new Set(['Declaration', 'FieldDeclaration'])
const CLASS_BODIES = new Set(['FieldDeclarationList'])

function declaredFunction(state: EditorState, node: SyntaxNode): OutlineSymbol | null {
  const declarator = functionDeclarator(node)
  const found = declarator && declaratorName(declarator)
  if (!found) return null
  const kind: OutlineKind = node.parent && CLASS_BODIES.has(node.parent.name) ? 'method' : 'function'
  return { name: text(state, found.from, found.to), kind, from: node.from, to: node.to, at: found.from, children: [] }
}

function fieldNames(state: EditorState, node: SyntaxNode): OutlineSymbol[] {
  if (node.name !== 'FieldDeclaration' || functionDeclarator(node)) return []
  const names: SyntaxNode[] = []
  const collect = (parent: SyntaxNode) => {
    for (let child = parent.firstChild; child; child = child.nextSibling) {
      if (child.name === 'FieldIdentifier') names.push(child)
      else if (child.name === 'VariableDeclarator') {
        const definition = child.getChild('Definition')
        if (definition) names.push(definition)
      } else if (WRAPPING_DECLARATORS.has(child.name) || child.name === 'ArrayDeclarator') collect(child)
    }
  }
  collect(node)
  return names.map((found) => ({
    name: text(state, found.from, found.to), kind: 'property', from: node.from, to: node.to, at: found.from, children: [],
  }))
}

// A C or C++ struct, class, union or enum is a symbol where it is defined (it has a body), not
// where a declaration names it as a type ("struct node* next"). One without a name is named by
// the typedef that defines it.
const C_TYPES: Record<string, string> = {
  StructSpecifier: 'FieldDeclarationList', ClassSpecifier: 'FieldDeclarationList', UnionSpecifier: 'FieldDeclarationList',
  EnumSpecifier: 'EnumeratorList',
}

function cTypeName(node: SyntaxNode): SyntaxNode | null {
  if (!node.getChild(C_TYPES[node.name])) return null
  const own = node.getChild('TypeIdentifier') ?? node.getChild('ScopedTypeIdentifier')
  if (own) return own
  return node.parent?.name === 'TypeDefinition' ? node.parent.getChild('TypeIdentifier') : null
}

// The symbol a tree node stands for on its own (no children), if any.
function nodeSymbol(state: EditorState, node: SyntaxNode): OutlineSymbol | null {
  if (node.name === 'VariableDeclaration') return variableSymbol(state, node)
  if (C_DECLARATIONS.has(node.name)) return declaredFunction(state, node)
  const kind = NODE_KINDS[node.name]
  if (!kind) return null
  const cType = C_TYPES[node.name] ? cTypeName(node) : undefined
  if (cType === null) return null
  const named = cType
    ? { name: text(state, cType.from, cType.to), at: cType.from }
    : node.name === 'RuleSet'
    ? { name: ruleName(state, node), at: node.from }
    : DECLARATIONS.has(node.name) ? declaredNames(state, node)[0] : plainName(state, node)
  if (!named?.name) return null
  const symbol: OutlineSymbol = { name: named.name, kind, from: node.from, to: node.to, at: named.at, children: [] }
  if (kind === 'method' || kind === 'property' || kind === 'constant') Object.assign(symbol, modifiers(state, node))
  return symbol
}

// The pattern scanners of SQL and Blade, over a stretch of text starting at `offset`.
const SQL_CREATE =
  /^[ \t]*create\s+(?:or\s+replace\s+)?(?:temporary\s+)?(?:table|view|procedure|function|trigger)\s+(?:if\s+not\s+exists\s+)?[`"[]?([\w.$]+)/gim
const BLADE_DIRECTIVE = /@(section|yield|component|push|slot|stack)\((['"])(.*?)\2\)?/g

function scan(language: 'sql' | 'blade', source: string, offset: number): OutlineSymbol[] {
  const symbols: OutlineSymbol[] = []
  const pattern = new RegExp(language === 'sql' ? SQL_CREATE : BLADE_DIRECTIVE)
  for (const match of source.matchAll(pattern)) {
    const from = offset + match.index
    const to = from + match[0].length
    if (language === 'sql') {
      const name = match[1]
      symbols.push({ name, kind: 'table', from, to, at: to - name.length, children: [] })
    } else {
      const [, directive, quote, name] = match
      const at = from + 1 + directive.length + 1 + quote.length
      symbols.push({ name: `@${directive}('${name}')`, kind: 'section', from, to, at, children: [] })
    }
  }
  return symbols
}

const scanned = (language: string): language is 'sql' | 'blade' => language === 'sql' || language === 'blade'

function fullTree(state: EditorState): Tree {
  return ensureSyntaxTree(state, state.doc.length, OUTLINE_PARSE_MS) ?? syntaxTree(state)
}

interface Open {
  symbol: OutlineSymbol
  // Headings stay open until a heading of their level or above; other symbols until their end.
  end: number | null
  level: number | null
}

// Headings run to the next heading beside them, or to where their parent ends.
function closeHeadings(list: OutlineSymbol[], parentEnd: number): void {
  list.forEach((symbol, i) => {
    if (symbol.kind === 'heading') {
      const next = list.slice(i + 1).find((other) => other.kind === 'heading')
      symbol.to = next ? next.from : parentEnd
    }
    closeHeadings(symbol.children, symbol.to)
  })
}

// States never change, so an outline is kept per state (and language) while the state lives.
const outlines = new WeakMap<EditorState, { language: string; symbols: OutlineSymbol[] }>()

// The symbol tree of the whole document.
export function outline(state: EditorState, language: string): OutlineSymbol[] {
  const kept = outlines.get(state)
  if (kept?.language === language) return kept.symbols
  const symbols = buildOutline(state, language)
  outlines.set(state, { language, symbols })
  return symbols
}

function buildOutline(state: EditorState, language: string): OutlineSymbol[] {
  if (scanned(language)) return scan(language, state.doc.toString(), 0)
  const top: OutlineSymbol[] = []
  const open: Open[] = []
  const into = () => (open.length ? open[open.length - 1].symbol.children : top)
  fullTree(state).iterate({
    enter(ref) {
      while (open.length) {
        const innermost = open[open.length - 1]
        if (innermost.end === null || innermost.end > ref.from) break
        open.pop()
      }
      const node = ref.node
      const level = headingLevel(node.name)
      if (level !== null) {
        while (open.length && (open[open.length - 1].level ?? Infinity) >= level) open.pop()
        const name = headingName(state, node)
        if (!name) return false
        const symbol: OutlineSymbol = { name, kind: 'heading', from: node.from, to: node.to, at: node.from, children: [] }
        into().push(symbol)
        open.push({ symbol, end: null, level })
        return false
      }
      if (DECLARATIONS.has(node.name)) {
        const shared = modifiers(state, node)
        const kind = NODE_KINDS[node.name]
        for (const named of declaredNames(state, node)) {
          into().push({ name: named.name, kind, from: node.from, to: node.to, at: named.at, children: [], ...shared })
        }
        return false
      }
      if (node.name === 'FieldDeclaration') {
        const fields = fieldNames(state, node)
        if (fields.length) {
          into().push(...fields)
          return false
        }
      }
      if (node.name === 'PropertyParameter') {
        placePromotedProperty(state, node, open, top)
        return false
      }
      if (node.name === 'VariableDeclaration') {
        const innermost = open[open.length - 1]
        if (innermost && innermost.symbol.kind === 'class') return undefined
        const symbol = variableSymbol(state, node)
        if (symbol) {
          into().push(symbol)
          open.push({ symbol, end: node.to, level: null })
        }
        return undefined
      }
      const symbol = NODE_KINDS[node.name] || C_DECLARATIONS.has(node.name) ? nodeSymbol(state, node) : null
      if (symbol) {
        into().push(symbol)
        open.push({ symbol, end: node.to, level: null })
      }
      return undefined
    },
  })
  closeHeadings(top, state.doc.length)
  return top
}

// A constructor parameter that declares a property belongs to the class, listed ahead of the
// constructor that holds it.
function placePromotedProperty(state: EditorState, node: SyntaxNode, open: Open[], top: OutlineSymbol[]): void {
  const named = plainName(state, node)
  if (!named) return
  const symbol: OutlineSymbol = {
    name: named.name, kind: 'property', from: node.from, to: node.to, at: named.at, children: [], ...modifiers(state, node),
  }
  let owner = -1
  for (let i = open.length - 1; i >= 0; i--) {
    if (open[i].symbol.kind === 'class' || open[i].symbol.kind === 'enum') {
      owner = i
      break
    }
  }
  if (owner < 0) {
    ;(open.length ? open[open.length - 1].symbol.children : top).push(symbol)
    return
  }
  const members = open[owner].symbol.children
  const innermost = open[open.length - 1].symbol
  const before = owner === open.length - 1 ? -1 : members.indexOf(open[owner + 1].symbol)
  if (innermost !== open[owner].symbol && before >= 0) members.splice(before, 0, symbol)
  else members.push(symbol)
}

// The chain of symbols that enclose a position, outermost first (each without children).
export function symbolsAt(state: EditorState, language: string, pos: number): OutlineSymbol[] {
  if (scanned(language)) {
    const line = state.doc.lineAt(pos)
    const found = scan(language, line.text, line.from).find((symbol) => symbol.from <= pos && pos <= symbol.to)
    return found ? [found] : []
  }
  // Only what the editor has parsed: this runs on every keystroke, and forcing the parse there
  // would cost the typing its speed. The editor's own parsing catches up and the caller asks again.
  const tree = syntaxTree(state)
  if (language === 'markdown') return headingsAt(state, tree, pos)
  const chain: OutlineSymbol[] = []
  for (let node: SyntaxNode | null = tree.resolveInner(pos, -1); node; node = node.parent) {
    if (headingLevel(node.name) !== null) continue
    const symbol = nodeSymbol(state, node)
    if (symbol) chain.unshift(symbol)
  }
  return chain
}

function headingsAt(state: EditorState, tree: Tree, pos: number): OutlineSymbol[] {
  const chain: { symbol: OutlineSymbol; level: number }[] = []
  tree.iterate({
    to: pos,
    enter(ref) {
      if (ref.from > pos) return false
      const level = headingLevel(ref.name)
      if (level === null) return undefined
      while (chain.length && chain[chain.length - 1].level >= level) chain.pop()
      const node = ref.node
      chain.push({
        symbol: { name: headingName(state, node), kind: 'heading', from: node.from, to: state.doc.length, at: node.from, children: [] },
        level,
      })
      return false
    },
  })
  return chain.map((entry) => entry.symbol)
}

// The chain through a symbol tree to a position: at each level the first symbol whose range holds
// it (ends included).
export function symbolPath(symbols: readonly OutlineSymbol[], pos: number): OutlineSymbol[] {
  const chain: OutlineSymbol[] = []
  let level = symbols
  for (;;) {
    const found = level.find((symbol) => symbol.from <= pos && pos <= symbol.to)
    if (!found) return chain
    chain.push(found)
    level = found.children
  }
}

// The tree as a list in depth-first order, depth 0 at the top.
export function flattenSymbols(symbols: readonly OutlineSymbol[], depth = 0): { symbol: OutlineSymbol; depth: number }[] {
  return symbols.flatMap((symbol) => [{ symbol, depth }, ...flattenSymbols(symbol.children, depth + 1)])
}
