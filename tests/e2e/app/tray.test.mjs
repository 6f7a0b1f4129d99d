// End to end: the notification-area icon of the real Velkora.exe under Wine,
// which draws a "Wine System Tray" window of its own when no desktop tray
// exists. A click on the icon brings the minimised window back; Explorer's
// "TaskbarCreated" leaves exactly one icon; the menu turns starting with
// Windows on and off through the prefix's Run key, and believes Task
// Manager's StartupApproved switch; "退出" asks the close question.
//
// These tests change the prefix's registry (the Run and StartupApproved
// values named Velkora): they hold the display lock, save both values to a
// file first, and put them back at the end, or at the next run when a run
// was killed before it could.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { spawnSync, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'
const approvedKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'
const savedFile = join(v.build, 'tray-test-registry.json')

// A value as { type, data } (data as reg prints it), or null when missing.
function readValue (key) {
  const r = spawnSync('wine', ['reg', 'query', key, '/v', 'Velkora'])
  const m = r.stdout.toString().match(/^\s*Velkora\s+(REG_\w+)\s*(.*?)\r?$/m)
  return m ? { type: m[1], data: m[2] } : null
}
function writeValue (key, value) {
  const args = value === null
    ? ['reg', 'delete', key, '/v', 'Velkora', '/f']
    : ['reg', 'add', key, '/v', 'Velkora', '/t', value.type, '/d', value.data, '/f']
  spawnSync('wine', args, { stdio: 'ignore' })
}
function restoreRegistry () {
  if (!existsSync(savedFile)) return
  const saved = JSON.parse(readFileSync(savedFile, 'utf8'))
  writeValue(runKey, saved.run)
  writeValue(approvedKey, saved.approved)
  rmSync(savedFile)
}

let running = null

before(async () => {
  restoreRegistry() // a run killed earlier left its saved values here
  writeFileSync(savedFile, JSON.stringify({ run: readValue(runKey), approved: readValue(approvedKey) }))
  writeValue(runKey, null)
  writeValue(approvedKey, null)
  await v.resetInstall()
})
after(async () => {
  await v.resetInstall()
  restoreRegistry()
})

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
  const w = v.waitWindow(30000)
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

// Opens the icon's menu; resolves with its rectangle, its item count and
// whether "开机启动" is checked (both -1 when Wine cannot tell another
// process: the log then tells what the menu showed).
async function openMenu (t) {
  // A right click in the moment the last menu's loop ends is lost: the
  // click is made again until a menu is up.
  const line = await v.until('the icon\'s menu', () => { clickAt(t.icon, 3); return v.probe('menu', 1, 2000) })
  const [x, y, width, height, count, checked] = line.trim().split(/\s+/).map(Number)
  return { x, y, width, height, count, checked }
}
// Picks item `i` (0 "显示窗口", 1 "开机启动", 2 "退出") of an open menu.
function pick (menu, i) {
  const count = menu.count > 0 ? menu.count : 3
  clickAt({ x: menu.x + Math.floor(menu.width / 2), y: menu.y + Math.floor(((i + 0.5) * menu.height) / count) })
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
  await v.until('the icon green: both servers answer', only('all'), 60000)
  keep('tray-all-live.png')
  await servers[1].stop()
  servers[1] = null
  // Five unanswered attempts of 2 s each make one refresh of a stopped server.
  await v.until('the icon amber: one server stopped answering', only('some'), 90000)
  keep('tray-some-silent.png')
  await servers[0].stop()
  servers[0] = null
  await v.until('the icon red: no server answers', only('none'), 90000)
  keep('tray-none-answering.png')
  v.probe('terminate')
  await running.exited
})

test('after TaskbarCreated the icon is there exactly once', async () => {
  await start()
  const t = await tray()
  const one = await v.until('the icon drawn', () => { const n = pixelsOfColour(t, stateColours.none); return n > 20 && n })
  assert.ok(v.probe('taskbar-created') !== null)
  await v.until('the log tells the icon is back', () => logText().includes('tray: the notification area started again'))
  // One icon's worth of its colour, in a tray as wide as before.
  const after = await tray()
  assert.equal(after.width, t.width)
  assert.equal(pixelsOfColour(after, stateColours.none), one)
})

test('the menu writes and removes the Run value, and its check mark follows it', async () => {
  await start()
  const t = await tray()
  let menu = await openMenu(t)
  if (menu.count !== -1) assert.equal(menu.count, 3)
  if (menu.checked !== -1) assert.equal(menu.checked, 0)
  shoot({ x: Math.max(menu.x - 10, 0), y: Math.max(menu.y - 10, 0), width: menu.width + 20, height: menu.height + 20 }, join(shots, 'tray-menu.png'))
  pick(menu, 1)
  await v.until('the Run value written', () => readValue(runKey))
  const value = readValue(runKey)
  assert.equal(value.type, 'REG_SZ')
  assert.match(value.data, /^"C:\\users\\[^"]+\\AppData\\Local\\Velkora\\Velkora\.exe" -minimized$/)
  menu = await openMenu(t)
  if (menu.checked !== -1) assert.equal(menu.checked, 1)
  await v.until('the log tells the menu shows it on', () => logText().includes('tray: menu opened, start with Windows on'))
  pick(menu, 1)
  await v.until('the Run value removed', () => readValue(runKey) === null)
})

test('a StartupApproved value that disables the entry shows unchecked, and turning it on clears it', async () => {
  writeValue(runKey, { type: 'REG_SZ', data: '"C:\\elsewhere\\Velkora.exe" -minimized' })
  writeValue(approvedKey, { type: 'REG_BINARY', data: '030000000000000000000000' })
  await start()
  const t = await tray()
  const before = logText().length
  const menu = await openMenu(t)
  if (menu.checked !== -1) assert.equal(menu.checked, 0)
  await v.until('the log tells the menu shows it off', () => logText().slice(before).includes('tray: menu opened, start with Windows off'))
  pick(menu, 1)
  await v.until('Task Manager\'s mark removed', () => readValue(approvedKey) === null)
  assert.match(readValue(runKey).data, /\\AppData\\Local\\Velkora\\Velkora\.exe" -minimized$/)
  writeValue(runKey, null)
})

test('"退出" asks the close question; Cancel keeps the program, OK ends it and its icon', async () => {
  await start()
  const t = await tray()
  pick(await openMenu(t), 2)
  assert.deepEqual(v.waitBox(), { caption: '提示', text: '关闭程序将会断开局域网与服务器的连接，是否继续？' })
  v.pressBox(2)
  await v.sleep(500)
  assert.equal(v.velkoraProcesses().length, 1)
  pick(await openMenu(t), 2)
  assert.ok(v.waitBox())
  v.pressBox(1)
  assert.equal(await running.exited, 0)
  await v.until('the icon gone', () => v.probe('tray', 500) === null || pixelsOfColour(t, stateColours.none) === 0)
})
