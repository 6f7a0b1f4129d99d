// End to end: the per-server alerts of the real Velkora.exe under Wine. A
// full test server watched for a free slot gets one, and the notification
// area's balloon says so (Wine's tray draws it, but never reports a click on
// it: the probe posts NIN_BALLOONUSERCLICK to the icon's window, as Windows
// would); its click brings the window back with the row selected. Game
// traffic both ways through the server's game relay ends the watch, and no
// balloon comes. A restart keeps the watches.
//
// The schedule is shortened (VELKORA_STATUS_TIMES) so that the two further
// refreshes a change must hold for take seconds. The tests wait for what the
// program logs and shows, never for a time.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import dgram from 'node:dgram'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })
const testDir = join(v.prefix, 'drive_c', 'velkora-alerts-test')
const watchFile = join(v.installDir, 'Velkora.watches')

before(() => v.resetInstall())
after(() => v.resetInstall())

let running = null
async function start () {
  v.probe('terminate')
  await v.until('no Velkora.exe running', () => v.velkoraProcesses().length === 0)
  const exe = v.placeVelkora(testDir)
  running = v.startWine(v.winPath(exe), ['-debug'], { env: { ...process.env, VELKORA_STATUS_TIMES: '1000,3000' } })
  return v.until('the window shown', () => { const w = v.waitWindow(1000); return w && w.visible && w })
}
async function stop () {
  v.probe('terminate')
  await v.until('no Velkora.exe running', () => v.velkoraProcesses().length === 0)
}

function logText () {
  const file = join(v.installDir, 'Velkora.log')
  return existsSync(file) ? readFileSync(file, 'utf8') : ''
}
// The number of the last refresh the log tells of that got `answered` answers.
function refreshesAnswered () {
  const all = [...logText().matchAll(/status: refresh (\d+): (\d+) answered/g)]
  return all.filter((m) => Number(m[2]) > 0).length
}
async function refreshesGo (count, what) {
  const from = refreshesAnswered()
  await v.until(`${count} more answered refreshes (${what})`, () => refreshesAnswered() >= from + count, 60000)
}

// A fresh install folder, and a full test server (10 of 10) as the list's only record, its game relay
// to the server's own port (the test server echoes game traffic).
async function fullServer (t) {
  await v.resetInstall() // no watches of an earlier test
  const args = (players) => ['--name', 'Full one', '--map', 'TheIsland', '--players', String(players), '--max-players', '10']
  let server = await v.startA2S(args(10))
  const port = server.port
  t.after(() => server?.stop())
  const [gameLocal, queryLocal] = await v.freePorts(2)
  mkdirSync(testDir, { recursive: true })
  v.writeServerList(join(testDir, 'Velkora.crt'), [{
    Name: 'Full one', Map: '?', GamePortLocal: gameLocal, SteamPortLocal: queryLocal,
    ReferralServer: '127.0.0.1', GamePortRemote: port, SteamPortRemote: port
  }])
  t.after(() => rmSync(join(testDir, 'Velkora.crt'), { force: true }))
  return {
    key: `127.0.0.1:${port}`,
    gameLocal,
    // Another server in its place on the same port, with `players` now.
    async setPlayers (players) {
      await server.stop()
      server = await v.startA2S(['--port', String(port), ...args(players)])
    }
  }
}

// The row's menu of row 0, resolved with its rectangle and item count once
// the log tells what its alert items show ("free-slot alert on" or "... off").
async function rowMenu (w) {
  const before = logText().length
  const menu = await v.rowMenu(w, 0)
  const opened = await v.until('the log tells the menu opened', () => logText().slice(before).match(/rows: the menu of row 0 opened \(right button\), free-slot alert (on|off)/))
  return { ...menu, freeSlot: opened[1] === 'on' }
}
// Turns on "有空位时提醒" for row 0 in its menu.
async function watchFreeSlot (w, server) {
  const menu = await rowMenu(w)
  assert.equal(menu.freeSlot, false)
  const before = logText().length
  v.pickMenuItem(menu, 1)
  await v.until('the watch turned on', () => logText().slice(before).includes(`(${server.key}): 有空位时提醒 turned on`))
}
async function closeMenu () {
  execFileSync('xdotool', ['key', 'Escape'])
  await v.until('the menu closed', () => v.waitMenu(200) === null)
}

test('a full server watched for a free slot: one balloon when a slot frees; its click brings the window back with the row', async (t) => {
  const server = await fullServer(t)
  let w = await start()
  await watchFreeSlot(w, server)
  await refreshesGo(2, 'the server full at the baseline')
  v.click(w, 453 + 16, 5 + 10) // minimise
  await v.until('the window minimised', () => { const s = v.waitWindow(); return s && s.iconic })
  // Wine draws the balloon by its tray window, at the screen's top left.
  const area = (file) => { execFileSync('import', ['-window', 'root', '-crop', '420x160+0+0', '+repage', file]); return file }
  const quiet = area(join(shots, 'alert-before.png'))
  await server.setPlayers(9)
  const shown = `alerts: Full one (${server.key}): 有空位时提醒: shown`
  await v.until('the free-slot alert shown', () => logText().includes(shown), 60000)
  await v.until('the balloon drawn', () => v.differingPixels(quiet, area(join(shots, 'alert-balloon.png'))) > 2000)
  assert.ok(v.probe('balloon-click') !== null)
  w = await v.until('the window back', () => { const s = v.waitWindow(); return s && s.visible && !s.iconic && s })
  await v.until('the row selected', () => logText().includes('alerts: balloon clicked: row 0 selected'))
  v.screenshot(w, join(shots, 'alert-row-selected.png'))
  // One balloon for the change, however many refreshes it holds for.
  await refreshesGo(3, 'the slot still free')
  assert.equal(logText().split(shown).length - 1, 1)
  await stop()
})

test('game traffic both ways through the watched server\'s relay ends the watch, and no balloon comes', async (t) => {
  const server = await fullServer(t)
  const w = await start()
  await watchFreeSlot(w, server)
  await refreshesGo(2, 'the server full at the baseline')
  // The game: a datagram to the server every 50 ms through the local game
  // port; the test server sends each one back.
  const game = dgram.createSocket('udp4')
  let echoes = 0
  game.on('message', () => { echoes++ })
  await new Promise((resolve) => game.bind(0, '127.0.0.1', resolve))
  const timer = setInterval(() => game.send(Buffer.from('move'), server.gameLocal, '127.0.0.1'), 50)
  t.after(() => { clearInterval(timer); game.close() })
  const joined = `alerts: Full one (${server.key}): the player joined`
  await v.until('the watch ended by the player\'s traffic', () => logText().includes(joined), 90000)
  assert.ok(echoes > 0)
  assert.equal(readFileSync(watchFile, 'utf8'), 'velkora-watches 1\nend\n')
  const menu = await rowMenu(w)
  assert.equal(menu.freeSlot, false, 'the menu shows the watch off')
  await closeMenu()
  await server.setPlayers(9)
  await refreshesGo(3, 'a free slot on a server no longer watched')
  assert.ok(!logText().includes(`(${server.key}): 有空位时提醒: shown`))
  await stop()
})

test('the watches are kept across a restart', async (t) => {
  const server = await fullServer(t)
  const w = await start()
  await watchFreeSlot(w, server)
  await stop()
  assert.equal(readFileSync(watchFile, 'utf8'), `velkora-watches 1\nfree ${server.key}\nend\n`)
  const before = logText().length
  const again = await start()
  await v.until('the watches read at the start', () => logText().slice(before).includes('alerts: 1 watches read from'))
  const menu = await rowMenu(again)
  assert.equal(menu.freeSlot, true, 'the menu shows the watch kept')
  await closeMenu()
  await stop()
})
