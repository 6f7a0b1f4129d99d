// End to end: the row's menu and the player list of the real Velkora.exe
// under Wine, at 96 and 144 DPI. A right click on a row opens the menu; its
// first item opens the list of a test server that asks for a challenge
// before it tells its players (three with names, one still connecting, two
// bots); Esc closes it. The menu key on the selected row opens the same
// menu. Screenshots of the menu and the list at both scales. The prefix's
// DPI is put back afterwards (see dpi.test.mjs).

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

v.ownScaleAndInstall()

function logText () {
  const file = join(v.installDir, 'Velkora.log')
  return existsSync(file) ? readFileSync(file, 'utf8') : ''
}

// Rows of the player list with white text in their name column, in units.
function namedRows (file, s) {
  const rows = []
  for (let i = 0; i < 6; i++) {
    const r = (n) => Math.round(n * s)
    const share = v.brightShare(file, r(35), r(155 + 23 * i), r(300) - r(35), r(16))
    if (share > 0.01) rows.push(i)
  }
  return rows
}

for (const dpi of [96, 144]) {
  test(`at ${dpi} DPI a right click opens the row's menu and its player list, Esc closes it`, async (t) => {
    const s = dpi / 96
    const suffix = dpi === 96 ? '' : '-150'
    await v.resetInstall()
    v.setLogPixels(dpi)
    // Asks for a challenge before A2S_PLAYER (the test server always does),
    // and logs every request it gets.
    const server = await v.startA2S(['--name', 'Velkora 玩家服', '--map', 'Ragnarok', '--players', '6', '--max-players', '20',
      '--bots', '2', '--player', 'Alice', '--player-stats', '12,3725', '--player', 'Bob', '--player-stats', '3,61',
      '--player', '玩家三', '--player-stats', '40,600', '--connecting', '1', '--log'])
    t.after(() => server.stop())
    const [game, query] = await v.freePorts(2)
    const check = await v.holdUpdateCheck()
    t.after(() => check.release())
    const exe = v.placeVelkora(v.installDir, v.loopbackExe)
    v.writeServerList(join(v.installDir, 'Velkora.crt'), [{
      Name: 'players row', Map: '?', GamePortLocal: game, SteamPortLocal: query,
      ReferralServer: '127.0.0.1', GamePortRemote: server.port, SteamPortRemote: server.port
    }])
    execFileSync('xdotool', ['mousemove', '0', '0'])
    const app = v.startWine(v.winPath(exe))
    t.after(() => v.probe('terminate'))
    await check.release()
    const main = await v.waitShown('main', join(shots, `players-main${suffix}.png`), { ms: 60000, scale: s })

    // The row's menu, from a right click.
    const menu = await v.rowMenu(main, 0, s)
    if (menu.count !== -1) assert.equal(menu.count, 3)
    await v.until('the log tells the menu opened', () => logText().includes('rows: the menu of row 0 opened (right button), free-slot alert off, back-online alert off'))
    v.screenshot({ x: main.x, y: main.y, width: Math.max(main.width, menu.x + menu.width - main.x + 10), height: Math.max(main.height, menu.y + menu.height - main.y + 10) },
      join(shots, `row-menu${suffix}.png`))
    const playerRequestsBefore = (server.output().match(/request player/g) || []).length
    v.pickMenuItem(menu, 0)

    // The list: titled with the server's name, in front, the players shown.
    const w = await v.until('the player list window', () => v.waitPlayers(1000))
    assert.equal(w.title, 'Velkora 玩家服')
    assert.deepEqual([w.width, w.height], [Math.round(522 * s), Math.round(330 * s)])
    const file = join(shots, `player-list${suffix}.png`)
    await v.until('the players and the connecting line', () => {
      v.screenshot(w, file)
      return namedRows(file, s).length === 4
    })
    // Asked with its challenge: one request got the challenge, one the list.
    await v.until('two A2S_PLAYER requests', () => (server.output().match(/request player/g) || []).length >= playerRequestsBefore + 2)
    assert.ok(logText().includes('players: the list of 127.0.0.1:' + server.port + ' opened'))

    // The same item again brings the open list forward instead of a second
    // one. The list lies over the row: a click on the main window's corner,
    // which the list leaves free, brings the main window in front first.
    await v.until('the main window in front', () => { v.click(main, Math.round(12 * s), Math.round(12 * s)); return v.waitWindow()?.foreground })
    const again = await v.rowMenu(main, 0, s)
    v.pickMenuItem(again, 0)
    await v.until('the list in front', () => v.waitPlayers(1000)?.foreground, 10000)
    assert.equal(logText().split('players: the list of 127.0.0.1:' + server.port + ' opened').length - 1, 1,
      'one list per server')

    // Esc closes it (the list has the keyboard once it is in front).
    execFileSync('xdotool', ['key', 'Escape'])
    await v.until('the player list closed', () => v.waitPlayers(200) === null, 15000)
    await v.until('the log tells it closed', () => logText().includes('players: the list of 127.0.0.1:' + server.port + ' closed'))
    const requestsAtClose = (server.output().match(/request player/g) || []).length
    assert.ok(v.waitWindow().visible, 'the main window stays')

    // The menu key on the selected row (selected by the right click). A click
    // on the background between the legend and the list brings the window
    // in front without touching a row.
    await v.until('the main window in front', () => { v.click(main, Math.round(100 * s), Math.round(118 * s)); return v.waitWindow()?.foreground })
    execFileSync('xdotool', ['key', 'Menu'])
    const keyed = await v.until('the menu from the key', () => v.waitMenu(1000), 15000)
    await v.until('the log tells the key opened it', () => logText().includes('rows: the menu of row 0 opened (key)'))
    // At the row's lower left corner, not at the pointer.
    assert.ok(Math.abs(keyed.x - (main.x + Math.round(20 * s))) <= 2, `menu at x ${keyed.x}`)
    assert.ok(Math.abs(keyed.y - (main.y + Math.round(173 * s))) <= 2, `menu at y ${keyed.y}`)
    execFileSync('xdotool', ['key', 'Escape'])
    await v.until('the menu closed', () => v.waitMenu(200) === null)
    // Nothing asks for players once the list is closed.
    assert.equal((server.output().match(/request player/g) || []).length, requestsAtClose)

    v.click(main, Math.round((485 + 16) * s), Math.round((5 + 10) * s))
    assert.equal(v.waitBox()?.caption, '提示')
    v.pressBox(1)
    assert.equal(await app.ended('the program after its close box'), 0)
  })
}
