import { describe, expect, it } from 'vitest'

import { choosePlace, openPlaces, placeFolders, placePopup, placesPopup, type Place } from './places'

describe('placeFolders', () => {
  it.each([
    // Only the last shared folder stays.
    [['/home/u/p/src/a.py', '/home/u/p/lib/b.py'], ['p/src', 'p/lib']],
    [['/home/u/p/a.py', '/home/u/p/b.py'], ['p', 'p']],
    [['/home/u/p/a.py'], ['p']],
    [['/a/x.c', '/b/y.c'], ['a', 'b']],
    // Case is part of a name on Linux: two folders, not one.
    [['/w/Src/a.c', '/w/src/b.c'], ['w/Src', 'w/src']],
    [['C:\\w\\a\\x.c', 'C:\\w\\b\\y.c'], ['w\\a', 'w\\b']],
  ])('%j gives %j', (paths, folders) => {
    expect(placeFolders(paths)).toEqual(folders)
  })
})

describe('placePopup', () => {
  it('keeps the popup inside the window and goes above the anchor near the bottom', () => {
    expect(placePopup(100, 100, 400, 200, 1280, 800)).toEqual({ left: 100, top: 100 })
    expect(placePopup(1200, 100, 400, 200, 1280, 800)).toEqual({ left: 872, top: 100 })
    expect(placePopup(2, 700, 400, 200, 1280, 800)).toEqual({ left: 8, top: 472 })
    expect(placePopup(100, 50, 400, 780, 1280, 800)).toEqual({ left: 100, top: 8 })
  })
})

describe('choosePlace', () => {
  it('clears the popup before the choice runs', () => {
    const place: Place = { path: '/p/a.py', line: 3, col: 5, text: 'def f():', where: 'p' }
    let seen: unknown = 'not run'
    openPlaces({ x: 0, y: 0, title: 'Definitions', places: [place], choose: () => (seen = placesPopup.value) })
    choosePlace(place)
    expect(seen).toBeNull()
  })
})
