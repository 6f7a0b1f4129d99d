// End to end at the display scales players use: the real Velkora.exe under
// Wine with the display set to 96, 120, 144 and 192 DPI (LogPixels, as a
// player sets Wine's scaling), checked the way a player sees and uses it:
// the windows' size, every text inside the box the layout gives it, a double
// click on a row where the row is drawn, and the title buttons where they are
// drawn. The prefix's own DPI setting is put back afterwards, and at the next
// start when a run is killed midway (scripts/saved-settings.sh); the test
// holds the display lock, which every test that opens windows holds too.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import * as v from './velkora-exe.mjs'
import { readShot, box as scaled, inkBounds } from '../../support/screenshot.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

v.ownScaleAndInstall()

// The ink height of each checked text at 96 DPI (the first case), by its box:
// at a larger scale the same text must be about that many times taller.
const inkAt96 = new Map()

// The labels' white, anti-aliased: the artwork under them is dark.
const TextInk = 190

// Checks that every text pixel inside `area` lies in one of `boxes` and that
// each box in `drawn` holds text that does not run into its left or right
// edge (a text too large for its box is cut there). Rectangles in units.
function checkTexts (shot, s, area, boxes, drawn) {
  const a = scaled(area, s)
  const rects = boxes.map((b) => scaled(b, s))
  const outside = []
  for (let y = a.top; y < a.bottom; y++) {
    for (let x = a.left; x < a.right; x++) {
      if (shot.ink(x, y) < TextInk) continue
      if (!rects.some((r) => x >= r.left && x < r.right && y >= r.top && y < r.bottom)) outside.push([x, y])
    }
  }
  assert.deepEqual(outside.slice(0, 10), [], `${outside.length} text pixels outside every box at scale ${s}`)
  for (const box of drawn) {
    const r = scaled(box, s)
    const text = inkBounds(shot, r, TextInk)
    assert.ok(text, `text drawn in ${JSON.stringify(box)} at scale ${s}`)
    const { left, top } = text
    const right = text.right - 1
    const bottom = text.bottom - 1
    assert.ok(left > r.left && right < r.right - 1, `text in ${JSON.stringify(box)} not cut at its sides at scale ${s}: ${left}..${right} in ${r.left}..${r.right}`)
    // 11 pixels of character height at 1x: the glyphs' own extent stays
    // within what the scaled font gives, whatever the DPI; and it grows with
    // the scale (a font left at its 96 DPI size fails here). Rounding of the
    // font's size and of the glyphs' edges allows a pixel less.
    const ink = bottom - top + 1
    assert.ok(ink <= Math.ceil(14 * s), `text in ${JSON.stringify(box)} is ${ink} pixels high at scale ${s}`)
    const key = JSON.stringify(box)
    if (s === 1) inkAt96.set(key, ink)
    const least = inkAt96.has(key) ? Math.floor(inkAt96.get(key) * s) - 1 : Math.floor(7 * s)
    assert.ok(ink >= least, `text in ${key} is ${ink} pixels high at scale ${s}, less than ${least}`)
  }
}

// Row i's label boxes and the list's rectangle, in units (the list at (20, 150)).
const rowLabels = (i) => [[35, 155 + 23 * i, 260, 22], [295, 155 + 23 * i, 60, 22], [355, 155 + 23 * i, 62, 22], [417, 155 + 23 * i, 70, 22]]
const listArea = [20, 150, 488, 150]
const chromeLabels = [
  [35, 131, 120, 16], [295, 131, 60, 16], [355, 131, 62, 16], [417, 131, 70, 16],
  [302, 104, 40, 16], [357, 104, 40, 16], [412, 104, 40, 16], [467, 104, 40, 16],
  [6, 305, 510, 16]
]
// The progress bar's label in the update window.
const updateLabel = [61, 216, 400, 80]

for (const dpi of [96, 120, 144, 192]) {
  test(`at ${dpi} DPI both windows, their texts, a row and the title buttons follow the scale`, async (t) => {
    const s = dpi / 96
    const at = (x, y) => [Math.round(x * s), Math.round(y * s)]
    await v.resetInstall()
    v.setLogPixels(dpi)
    const server = await v.startA2S(['--name', 'Velkora fast', '--map', 'TheIsland', '--players', '2', '--max-players', '20'])
    t.after(() => server.stop())
    const [game0, query0, game1, query1] = await v.freePorts(4)
    const local = [{ game: game0, query: query0 }, { game: game1, query: query1 }]
    // Row 1's game port is taken: its double click asks to retry, row 0's
    // gives the joining hint, so each box tells which row was hit.
    const taken = await v.takePort(local[1].game)
    t.after(() => taken.release().catch(() => {}))
    // The update check is held until the update window has been looked at.
    const check = await v.holdUpdateCheck()
    t.after(() => check.release())
    const exe = v.placeVelkora(v.installDir, v.loopbackExe)
    v.writeServerList(join(v.installDir, 'Velkora.crt'), [0, 1].map((i) => ({
      Name: `row ${i}`, Map: '?', GamePortLocal: local[i].game, SteamPortLocal: local[i].query,
      ReferralServer: '127.0.0.1', GamePortRemote: server.port, SteamPortRemote: server.port
    })))
    execFileSync('xdotool', ['mousemove', '0', '0'])
    const app = v.startWine(v.winPath(exe))
    t.after(() => v.probe('terminate'))

    // The update window first, for as long as its check is held, known by
    // its progress bar's label.
    const updateShot = join(shots, `update-window-${dpi}.png`)
    const w = await v.waitShown('update', updateShot, { scale: s })
    assert.deepEqual([w.width, w.height], [Math.round(522 * s), Math.round(330 * s)], 'the update window')
    checkTexts(readShot(updateShot, w.width, w.height), s, [0, 100, 522, 230], [updateLabel], [updateLabel])
    await check.release()

    // The main window, once the first refresh has named row 0.
    const mainShot = join(shots, `main-window-${dpi}.png`)
    await v.waitShown('main', mainShot, { scale: s })
    const dot = at(20 + 4 + 3.5, 150 + 7 + 3.5)
    // Answered, whichever class its round trip gets on this machine.
    await v.until('the main window with row 0 answered', () => {
      const shot = v.screenshot(w, mainShot)
      return ['green', 'amber', 'red'].includes(v.dotColour(v.pixel(shot, dot[0], dot[1])))
    })
    const main = v.waitWindow()
    assert.deepEqual([main.width, main.height], [Math.round(522 * s), Math.round(330 * s)], 'the main window')
    const shot = readShot(mainShot, main.width, main.height)
    // Below the artwork's own title: every text is a label's.
    checkTexts(shot, s, [0, 95, 522, 235], [...chromeLabels, ...rowLabels(0), ...rowLabels(1)],
      [...chromeLabels.slice(1, 4), rowLabels(0)[1], rowLabels(0)[2], rowLabels(0)[3], rowLabels(1)[1]])
    checkTexts(shot, s, listArea, [...rowLabels(0), ...rowLabels(1)], [])
    if (dpi === 144) {
      copyFileSync(updateShot, join(shots, 'update-window-150.png'))
      copyFileSync(mainShot, join(shots, 'main-window-150.png'))
    }

    // Double clicks where the rows are drawn at this scale.
    v.click(main, ...at(220, 150 + 23 * 1 + 11), 2)
    assert.deepEqual(v.waitBox(), { caption: '无法建立局域网隧道', text: '无法与该地图建立局域网隧道！是否要重新尝试创建？' }, 'row 1')
    v.pressBox(7)
    await v.until('the retry box gone', () => v.waitBox(100) === null)
    v.click(main, ...at(220, 150 + 11), 2)
    assert.deepEqual(v.waitBox(), { caption: '局域网隧道已经建立', text: '请在游戏非官服列表处下拉选择局域网，从局域网进入游戏！' }, 'row 0')
    v.pressBox(1)
    await v.until('the hint box gone', () => v.waitBox(100) === null)

    // Minimise, brought back by a second start; then close.
    v.click(main, ...at(453 + 16, 5 + 10))
    await v.until('the window minimised', () => v.waitWindow()?.iconic)
    const second = v.startWine(v.winPath(exe))
    assert.equal(v.waitBox()?.text, '请勿重复启动！')
    v.pressBox(1)
    assert.equal(await second.ended('the second start'), 0)
    await v.until('the window shown again', () => { const w2 = v.waitWindow(); return w2 && !w2.iconic && w2.visible })
    v.click(main, ...at(485 + 16, 5 + 10))
    assert.equal(v.waitBox()?.caption, '提示', 'the close button asks first')
    v.pressBox(1)
    assert.equal(await app.ended('the program, after OK'), 0)
    assert.equal(v.velkoraProcesses().length, 0)
  })
}
