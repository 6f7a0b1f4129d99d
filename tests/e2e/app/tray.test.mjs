// End to end: the notification-area icon of the real Velkora.exe under Wine,
// which draws a "Wine System Tray" window of its own when no desktop tray
// exists. A click on the icon brings the minimised window back; after
// Explorer restarts (its notification area empty, then TaskbarCreated) the
// icon is drawn again, exactly once; the menu turns starting
// with Windows on and off through the prefix's Run key, shows its check mark
// as the values say, and believes Task Manager's StartupApproved switch;
// "退出" asks the close question.
//
// These tests change the prefix's registry (the Run and StartupApproved
// values named Velkora): they hold the display lock, and record how to put
// both values back with the saved settings (scripts/saved-settings.sh)
// before the first change, so that the end of the run, or the next start of
// any run after one killed midway, puts them back.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { spawnSync, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const approvedKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'
const keys = { 'prefix-run-velkora': runKey, 'prefix-startupapproved-velkora': approvedKey }

// A value as { type, data } (data as reg prints it), or null when missing.
function readValue (key) {
  const r = spawnSync('wine', ['reg', 'query', key, '/v', 'Velkora'], { timeout: 120000 })
  const m = r.stdout.toString().match(/^\s*Velkora\s+(REG_\w+)\s*(.*?)\r?$/m)
  return m ? { type: m[1], data: m[2] } : null
}
// The command that sets the value to `value` (removes it for null); as a
// saved setting's record it must succeed whether the value is there or not.
function valueCommand (key, value) {
  return value === null
    ? ['bash', '-c', 'wine reg delete "$1" /v Velkora /f >/dev/null 2>&1; true', 'bash', key]
    : ['wine', 'reg', 'add', key, '/v', 'Velkora', '/t', value.type, '/d', value.data, '/f']
}
function writeValue (key, value) {
  const [command, ...args] = valueCommand(key, value)
  spawnSync(command, args, { stdio: 'ignore', timeout: 120000 })
}

let running = null

before(v.hook(async () => {
  // What a killed run left changed is put back first, so that what is
  // recorded is the prefix's own.
  v.restoreEndedSettings()
  for (const [name, key] of Object.entries(keys)) {
    v.saveSetting(name, ['env', `WINEPREFIX=${v.prefix}`, ...valueCommand(key, readValue(key))])
    writeValue(key, null)
  }
  await v.resetInstall()
}))
after(v.hook(async () => {
  await v.resetInstall()
  for (const name of Object.keys(keys)) v.restoreSetting(name)
}))

const testDir = join(v.prefix, 'drive_c', 'velkora-tray-test')

// Starts Velkora.exe in place (no install, no update check) with `args`,
// once no other copy runs; `env` adds to its environment.
async function start (...args) {
  return startWith({}, ...args)
}
async function startWith (env, ...args) {
  v.probe('terminate')
  await v.until('no Velkora.exe running', () => v.velkoraProcesses().length === 0)
  const exe = v.placeVelkora(testDir)
  running = v.startWine(v.winPath(exe), ['-debug', ...args], { env: { ...process.env, ...env } })
  const w = v.waitWindow()
  assert.ok(w, 'the window exists')
  return w
}

// The tray window's rectangle and where its (only) icon is, in screen pixels.
async function tray () {
  const line = await v.until('the Wine System Tray', () => v.probe('tray', 2000))
  const [x, y, width, height] = line.trim().split(/\s+/).map(Number)
  // Wine draws the window's caption itself (no window manager): the icons
  // sit in a row under it, the first one at the left, one small icon high.
  const row = y + height - 8 - 16 / 2
  return { x, y, width, height, icon: { x: x + 4 + 8, y: row } }
}

// The state colours of the icon's picture (TrayStateColour).
const stateColours = { all: [0x2e, 0xb8, 0x5c], some: [0xf0, 0xa0, 0x20], none: [0xd9, 0x40, 0x40] }

// Saves the screen's rectangle { x, y, width, height } in `file`.
function shoot (r, file) {
  execFileSync('import', ['-window', 'root', '-crop', `${r.width}x${r.height}+${r.x}+${r.y}`, '+repage', file])
}

// How many pixels of the tray window show the icon's square in `rgb`.
function pixelsOfColour (t, rgb) {
  const file = join(shots, 'tray-count.png')
  shoot(t, file)
  const hex = '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('')
  const out = execFileSync('convert', [file, '-fuzz', '4%', '-fill', 'white', '+opaque', hex, '-fill', 'black', '-opaque', hex,
    '-format', '%[fx:int(w*h*(1-mean))]', 'info:']).toString()
  return Number(out.trim())
}

function clickAt (p, button = 1) {
  execFileSync('xdotool', ['mousemove', '--sync', String(p.x - 1), String(p.y)])
  execFileSync('xdotool', ['mousemove', '--sync', String(p.x), String(p.y)])
  execFileSync('xdotool', ['click', String(button)])
}

// Opens the icon's menu; resolves with its rectangle and whether "开机启动"
// shows its check mark, as the menu draws it (Wine cannot tell another
// process a menu item's state).
async function openMenu (t) {
  // A right click in the moment the last menu's loop ends is lost: the
  // click is made again until a menu is up.
  const line = await v.until('the icon\'s menu', () => { clickAt(t.icon, 3); return v.probe('menu', 1, 2000) })
  const [x, y, width, height] = line.trim().split(/\s+/).map(Number)
  const menu = { x, y, width, height }
  // The pointer on "显示窗口", so that neither of the other two items is
  // highlighted while the menu is looked at.
  execFileSync('xdotool', ['mousemove', '--sync', String(x + width - 4), String(itemMiddle(menu, 0))])
  await v.until('the menu drawn', () => menuInk(menu, 2, width - 4) > 0)
  return { ...menu, checked: checkMarkDrawn(menu) }
}
const MenuItems = 3
const itemMiddle = (menu, i) => menu.y + Math.floor(((i + 0.5) * menu.height) / MenuItems)
// Picks item `i` (0 "显示窗口", 1 "开机启动", 2 "退出") of an open menu.
function pick (menu, i) {
  clickAt({ x: menu.x + Math.floor(menu.width / 2), y: itemMiddle(menu, i) })
}
// How many dark pixels the menu draws in item i's margin, left of its text,
// where a check mark goes (or in the first `width` pixels of the item).
function menuInk (menu, i, width = 14) {
  const file = join(shots, 'tray-menu-margin.png')
  const top = menu.y + Math.floor((i * menu.height) / MenuItems) + 2
  const bottom = menu.y + Math.floor(((i + 1) * menu.height) / MenuItems) - 2
  shoot({ x: menu.x + 2, y: top, width, height: bottom - top }, file)
  const out = execFileSync('convert', [file, '-colorspace', 'Gray', '-threshold', '40%', '-format', '%[fx:int(w*h*(1-mean))]', 'info:']).toString()
  return Number(out.trim())
}
// Whether "开机启动" shows a check mark: its margin holds a drawing that the
// margin of "退出", never checked, does not.
function checkMarkDrawn (menu) {
  return menuInk(menu, 1) > menuInk(menu, 2) + 5
}

function logText () {
  const file = join(v.installDir, 'Velkora.log')
  return existsSync(file) ? readFileSync(file, 'utf8') : ''
}

test('a start with -minimized shows the window minimised; a click on the icon brings it back', async () => {
  await start('-minimized')
  // The window exists before it is shown: wait until it is, then it must be
  // shown minimised, a window the restart watch can see is up.
  const w = await v.until('the window shown', () => { const s = v.waitWindow(1000); return s && s.visible && s })
  assert.equal(w.iconic, true)
  const t = await tray()
  await v.until('the icon drawn', () => pixelsOfColour(t, stateColours.none) > 20)
  shoot(t, join(shots, 'tray-minimised.png'))
  clickAt(t.icon)
  await v.until('the window shown again', () => { const s = v.waitWindow(); return s && s.visible && !s.iconic })
})

// Real test servers behind the list: the picture turns from every server
// answering, to some not, to none, as they stop. The schedule and the answer
// limit are shortened (VELKORA_STATUS_TIMES) so that this takes seconds.
test('the icon\'s picture follows the servers: all answering, one stopped, both stopped', async (t) => {
  const serverArgs = (name) => ['--name', name, '--map', 'TheIsland', '--players', '2', '--max-players', '10']
  const servers = [await v.startA2S(serverArgs('Velkora one')), await v.startA2S(serverArgs('Velkora two'))]
  t.after(() => Promise.all(servers.map((s) => s?.stop())))
  const local = await v.freePorts(4)
  mkdirSync(testDir, { recursive: true })
  v.writeServerList(join(testDir, 'Velkora.crt'), servers.map((server, i) => ({
    Name: `server ${i + 1}`, Map: '?', GamePortLocal: local[2 * i], SteamPortLocal: local[2 * i + 1],
    ReferralServer: '127.0.0.1', GamePortRemote: server.port, SteamPortRemote: server.port
  })))
  t.after(() => rmSync(join(testDir, 'Velkora.crt'), { force: true }))
  await startWith({ VELKORA_STATUS_TIMES: '1000,3000' })
  const tr = await tray()
  const only = (state) => () => {
    const counts = Object.fromEntries(Object.entries(stateColours).map(([k, rgb]) => [k, pixelsOfColour(tr, rgb)]))
    return counts[state] > 20 && Object.entries(counts).every(([k, n]) => k === state || n === 0)
  }
  const keep = (name) => shoot(tr, join(shots, name))
  await v.until('the icon green: both servers answer', only('all'))
  keep('tray-all-live.png')
  await servers[1].stop()
  servers[1] = null
  // Five unanswered attempts of 2 s each make one refresh of a stopped server.
  await v.until('the icon amber: one server stopped answering', only('some'))
  keep('tray-some-silent.png')
  await servers[0].stop()
  servers[0] = null
  await v.until('the icon red: no server answers', only('none'))
  keep('tray-none-answering.png')
  v.probe('terminate')
  await running.ended('the program, ended')
})

// Explorer restarted: its new notification area holds none of the icons of
// the old one, and it announces itself with TaskbarCreated. Wine's explorer
// cannot be started again while the desktop it made lives on (the new one's
// desktop window is refused), and sends no TaskbarCreated; so the icon is
// taken out of the area (as the empty new one would have it) and the
// announcement sent as Explorer sends it. Nothing else would put the icon
// back: with no servers, its picture never changes.
test('after Explorer restarts the icon is drawn again in its new area, exactly once', async () => {
  await start()
  const t = await tray()
  const one = await v.until('the icon drawn', () => { const n = pixelsOfColour(t, stateColours.none); return n > 20 && n })
  assert.notEqual(v.probe('forget-icon', 1), null, 'the window is there')
  await v.until('the icon gone with the old area', () => v.probe('tray', 0) === null || pixelsOfColour(t, stateColours.none) === 0)
  const before = logText().length
  assert.notEqual(v.probe('taskbar-created'), null, 'the window is there to be told')
  const after = await tray()
  await v.until('the icon drawn in the new area', () => pixelsOfColour(after, stateColours.none) > 20)
  assert.equal(pixelsOfColour(after, stateColours.none), one, 'one icon\'s worth of its colour')
  assert.ok(logText().slice(before).includes('tray: the notification area started again'), 'the log tells the icon is back')
})

test('the menu writes and removes the Run value, and its check mark follows it', async () => {
  await start()
  const t = await tray()
  let menu = await openMenu(t)
  assert.equal(menu.checked, false, 'no check mark while there is no Run value')
  shoot({ x: Math.max(menu.x - 10, 0), y: Math.max(menu.y - 10, 0), width: menu.width + 20, height: menu.height + 20 }, join(shots, 'tray-menu.png'))
  pick(menu, 1)
  await v.until('the Run value written', () => readValue(runKey))
  const value = readValue(runKey)
  assert.equal(value.type, 'REG_SZ')
  assert.match(value.data, /^"C:\\users\\[^"]+\\AppData\\Local\\Velkora\\Velkora\.exe" -minimized$/)
  menu = await openMenu(t)
  shoot({ x: Math.max(menu.x - 10, 0), y: Math.max(menu.y - 10, 0), width: menu.width + 20, height: menu.height + 20 }, join(shots, 'tray-menu-checked.png'))
  assert.equal(menu.checked, true, 'the check mark once the Run value is written')
  await v.until('the log tells the menu shows it on', () => logText().includes('tray: menu opened, start with Windows on'))
  pick(menu, 1)
  await v.until('the Run value removed', () => readValue(runKey) === null)
  menu = await openMenu(t)
  assert.equal(menu.checked, false, 'no check mark once the Run value is removed')
  pick(menu, 0)
})

test('a StartupApproved value that disables the entry shows unchecked, and turning it on clears it', async () => {
  writeValue(runKey, { type: 'REG_SZ', data: '"C:\\elsewhere\\Velkora.exe" -minimized' })
  writeValue(approvedKey, { type: 'REG_BINARY', data: '030000000000000000000000' })
  await start()
  const t = await tray()
  const before = logText().length
  let menu = await openMenu(t)
  assert.equal(menu.checked, false, 'no check mark while Task Manager disables the entry')
  await v.until('the log tells the menu shows it off', () => logText().slice(before).includes('tray: menu opened, start with Windows off'))
  pick(menu, 1)
  await v.until('Task Manager\'s mark removed', () => readValue(approvedKey) === null)
  assert.match(readValue(runKey).data, /\\AppData\\Local\\Velkora\\Velkora\.exe" -minimized$/)
  menu = await openMenu(t)
  assert.equal(menu.checked, true, 'the check mark once the entry is on again')
  pick(menu, 0)
  writeValue(runKey, null)
})

test('"退出" asks the close question; Cancel keeps the program, OK ends it and its icon', async () => {
  await start()
  const t = await tray()
  pick(await openMenu(t), 2)
  assert.deepEqual(v.waitBox(), { caption: '提示', text: '关闭程序将会断开局域网与服务器的连接，是否继续？' })
  v.pressBox(2)
  await v.until('the question gone', () => v.waitBox(100) === null)
  assert.equal(v.velkoraProcesses().length, 1)
  pick(await openMenu(t), 2)
  assert.ok(v.waitBox())
  v.pressBox(1)
  assert.equal(await running.ended('the program, after OK'), 0)
  await v.until('the icon gone', () => v.probe('tray', 500) === null || pixelsOfColour(t, stateColours.none) === 0)
})
