// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { compileCommandsSayCpp, compileFlagsSayCpp } from './headers'

const db = (...entries: object[]) => JSON.stringify(entries)

describe('what a compile_commands.json says of the headers', () => {
  it.each([
    ['a C++ source', db({ file: 'src/a.c', command: 'cc -c a.c' }, { file: 'src/b.cpp', command: 'cc -c b.cpp' }), true],
    ['a C++ compiler', db({ file: 'x.c', arguments: ['/usr/bin/g++-12', '-c', 'x.c'] }), true],
    ['a C++ standard', db({ file: 'x.c', command: 'clang -std=gnu++20 -c x.c' }), true],
    ['a language switch', db({ file: 'x.h', command: 'clang -x c++-header x.h' }), true],
    ['only C', db({ file: 'x.c', command: '/usr/bin/cc -std=c11 -c x.c' }, { file: 'y.C.orig.c', arguments: ['gcc', 'y.c'] }), false],
    ['no entries', '[]', null],
    ['not JSON', '{oops', null],
    ['an object', '{"file":"a.cpp"}', null],
  ])('%s', (_, text, said) => {
    expect(compileCommandsSayCpp(text)).toBe(said)
  })
})

describe('what a compile_flags.txt says', () => {
  it.each([
    [['-std=c++17', '-Iinclude'], true],
    [['-xc++'], true],
    [['-std=c11'], false],
    [['-std=gnu99', '-Wall'], false],
    [['-Wall', '-Iinclude'], null],
    [[], null],
  ])('%j', (flags, said) => {
    expect(compileFlagsSayCpp(flags)).toBe(said)
  })
})
