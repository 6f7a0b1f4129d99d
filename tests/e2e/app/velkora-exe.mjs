// Driving the real Velkora.exe from outside, for end-to-end tests: Wine
// processes, the window and message boxes (through velkora-winprobe.exe),
// pointer input with xdotool, screenshots with ImageMagick, and the test
// servers and list files of the tools. Every function is documented where it
// is defined; app.test.mjs shows them in use.
//
// Environment (set by run-app-e2e.sh): WINEPREFIX and DISPLAY for the run,
// VELKORA_WINDOWS_BUILD (the windows preset's build folder) and VELKORA_ROOT.

import { spawn, spawnSync, execFileSync } from 'node:child_process'
import { createRequire } from 'node:module'
import { existsSync, mkdirSync, rmSync, copyFileSync, writeFileSync, realpathSync, readFileSync } from 'node:fs'
import { join, dirname } from 'node:path'
import dgram from 'node:dgram'
import net from 'node:net'
import { before, after } from 'node:test'

export const root = process.env.VELKORA_ROOT
export const build = process.env.VELKORA_WINDOWS_BUILD
export const prefix = process.env.WINEPREFIX
if (!root || !build || !prefix) throw new Error('VELKORA_ROOT, VELKORA_WINDOWS_BUILD and WINEPREFIX must be set')

export const velkoraExe = join(build, 'src', 'Velkora.exe')
const probeExe = join(build, 'tests', 'e2e', 'app', 'velkora-winprobe.exe')
const a2sExe = join(build, 'tools', 'a2s-server', 'velkora-a2s-server.exe')
const listExe = join(build, 'tools', 'list', 'velkora-list.exe')

// gamedig, as pinned in tools/gamedig.
export const { GameDig } = createRequire(join(root, 'tools', 'gamedig', 'package.json'))('gamedig')

// Wine's per-user folders inside the prefix (the prefix's user is the Unix user).
const user = process.env.USER || execFileSync('id', ['-un']).toString().trim()
export const localAppData = join(prefix, 'drive_c', 'users', user, 'AppData', 'Local')
export const installDir = join(localAppData, 'Velkora')
export const installedExe = join(installDir, 'Velkora.exe')
export const desktopDir = join(prefix, 'drive_c', 'users', user, 'Desktop')

// The desktop as a folder of the prefix's own (scripts/wine-env.sh makes it
// one): a Desktop that Wine linked to the home folder would have the tests
// delete the developer's own files.
export function ownDesktop () {
  const real = realpathSync(desktopDir)
  if (!real.startsWith(realpathSync(prefix) + '/')) {
    throw new Error(`the prefix's Desktop leads to ${real}, outside ${prefix}; run velkora_prepare_prefix`)
  }
  return real
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Every wait of a test run draws from one deadline, which run-app-e2e.sh
// sets below ctest's limit for the test (VELKORA_E2E_DEADLINE_MS): a wait
// that reaches it fails, naming what it waited for, and the hooks that put
// back what the tests changed still run. Only a hang reaches it: each wait
// is for something the program shows, never a figure of time. The hooks
// (wrapped in hook()) wait on an allowance of their own beyond it.
const deadline = Number(process.env.VELKORA_E2E_DEADLINE_MS) ||
  Date.now() + 1000 * (Number(process.env.VELKORA_E2E_SECONDS) || 480)
const hookAllowanceMs = 50000
let inHooks = 0
export const remainingMs = () => Math.max(0, (inHooks > 0 ? deadline + hookAllowanceMs : deadline) - Date.now())
// A waiting time of `ms` at most, and never past the deadline.
const bounded = (ms = Infinity) => Math.min(ms, remainingMs())
export function hook (fn) {
  return async (...args) => {
    inHooks++
    try { return await fn(...args) } finally { inHooks-- }
  }
}
// A bound for a synchronous call of a tool that ends by itself: only a hung
// Wine reaches it.
const hangMs = 120000

// The Windows form of a path inside the prefix (C:\...).
export function winPath (unixPath) {
  const drive = join(prefix, 'drive_c')
  if (!unixPath.startsWith(drive)) throw new Error(`${unixPath} is outside drive C of the prefix`)
  return 'C:' + unixPath.slice(drive.length).replaceAll('/', '\\')
}

// Starts a Windows program under Wine; resolves its exit with the child.
export function startWine (file, args = [], opts = {}) {
  const child = spawn('wine', [file, ...args], { stdio: ['ignore', 'pipe', 'pipe'], ...opts })
  const out = []
  child.stdout.on('data', (d) => out.push(d))
  child.stderr.on('data', (d) => out.push(d))
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)))
  const output = () => Buffer.concat(out).toString()
  // Its exit status, once it has ended; fails naming `what` at the deadline.
  const ended = async (what) => {
    const late = Symbol('late')
    let timer
    const code = await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(resolve, remainingMs(), late) })])
    clearTimeout(timer)
    if (code === late) throw new Error(`timed out waiting for ${what} to end: ${output()}`)
    return code
  }
  return { child, exited, ended, output }
}

// Runs velkora-winprobe with `args`; its standard output, or null when it
// found nothing in time (exit status 1).
export function probe (...args) {
  try {
    return execFileSync('wine', [probeExe, ...args.map(String)], { stdio: ['ignore', 'pipe', 'ignore'], timeout: hangMs }).toString()
  } catch (e) {
    if (e.status === 1) return null
    throw e
  }
}

// Velkora's single-instance mutex (kInstanceMutexName in Application.cpp).
const instanceMutexName = 'Velkora.SingleInstance.{5f0c7d1e-2b44-4c4e-9a3c}'

// Stands in for a copy of Velkora running elevated: holds its mutex with a
// security that lets this user open nothing, as an elevated copy's default
// security does. Resolves { release } once the mutex is held.
export async function holdMutexAsElevated () {
  const child = spawn('wine', [probeExe, 'hold-mutex', instanceMutexName], { stdio: ['pipe', 'pipe', 'ignore'] })
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)))
  let out = ''
  child.stdout.on('data', (d) => { out += d })
  await until('the stand-in to hold the mutex', async () => {
    if (out.includes('held')) return true
    if (child.exitCode !== null) throw new Error(`the stand-in could not make the mutex (status ${child.exitCode})`)
    return false
  })
  return { release: () => { child.stdin.end(); return exited } }
}

// The message box on screen: { caption, text }, or null after `ms` (by
// default, the deadline).
export function waitBox (ms) {
  const line = probe('box', Math.min(bounded(ms), hangMs / 2))
  if (line === null) return null
  const [caption, text] = line.replace(/\r?\n$/, '').split('\t')
  return { caption, text }
}

// Presses button `id` (1 OK, 2 Cancel, 6 Yes, 7 No) of the message box on screen.
export function pressBox (id) {
  if (probe('press', id, Math.min(bounded(), hangMs / 2)) === null) throw new Error(`timed out waiting for a message box with button ${id}`)
}

// The Velkora window: { x, y, width, height, visible, iconic, foreground },
// or null after `ms` (by default, the deadline).
export function waitWindow (ms) {
  const line = probe('window', Math.min(bounded(ms), hangMs / 2))
  if (line === null) return null
  const [x, y, width, height, visible, iconic, foreground] = line.trim().split(/\s+/).map(Number)
  return { x, y, width, height, visible: visible === 1, iconic: iconic === 1, foreground: foreground === 1 }
}

// Full Windows paths of the running Velkora.exe processes.
export function velkoraProcesses () {
  return probe('processes').split(/\r?\n/).filter((l) => l.length > 0)
}

// Waits until `test()` is true (polling every 100 ms); throws, naming
// `what`, at the deadline, or after `ms` for a wait of its own (a hook's).
export async function until (what, test, ms) {
  const end = Date.now() + bounded(ms)
  for (;;) {
    const value = await test()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

// Ends every Velkora.exe of the prefix and removes the installed copy and the
// desktop list, so that each test starts from a first run.
export const resetInstall = hook(async () => {
  probe('terminate')
  // Ending is asked of the system, so it takes a moment: only a hang waits 30 s.
  await until('no Velkora.exe running', () => velkoraProcesses().length === 0, 30000)
  rmSync(installDir, { recursive: true, force: true })
  rmSync(join(ownDesktop(), 'Velkora.crt'), { force: true })
})

// Copies Velkora.exe (or `source`) to `dir` (made if needed) and returns the
// copy's path.
export function placeVelkora (dir, source = velkoraExe) {
  mkdirSync(dir, { recursive: true })
  const file = join(dir, 'Velkora.exe')
  copyFileSync(source, file)
  return file
}

// The same program built for an update address on loopback, whose port the
// build folder's cache names (tests/e2e/update).
export const loopbackExe = join(build, 'tests', 'e2e', 'update', 'loopback', 'Velkora.exe')
function updatePort () {
  const m = readFileSync(join(build, 'CMakeCache.txt'), 'utf8').match(/^VELKORA_E2E_UPDATE_PORT:STRING=(\d+)$/m)
  if (!m) throw new Error('no VELKORA_E2E_UPDATE_PORT in the build cache')
  return Number(m[1])
}

// Holds the update check of loopbackExe: takes its connection and answers
// nothing, so that its update window stays for as long as a test looks at
// it, however slow the machine. release() drops the connections: the check
// fails, and the program goes on to its main window.
export async function holdUpdateCheck () {
  const sockets = new Set()
  let connections = 0
  const server = net.createServer((socket) => { connections++; sockets.add(socket); socket.on('error', () => {}) })
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(updatePort(), '127.0.0.1', resolve) })
  let released = null
  return {
    // How many connections the program made to the update server so far.
    connections: () => connections,
    release: () => {
      released ??= new Promise((resolve) => {
        server.close(resolve)
        for (const socket of sockets) socket.destroy()
      })
      return released
    }
  }
}

// Pointer input in window coordinates: (x, y) inside the window `w`. The
// pointer comes from one pixel aside, as a hand moves it: the window learns
// where the pointer is from motion, and a box pressed from outside leaves it
// where it was.
export function click (w, x, y, repeat = 1) {
  execFileSync('xdotool', ['mousemove', '--sync', String(w.x + x - 1), String(w.y + y)])
  execFileSync('xdotool', ['mousemove', '--sync', String(w.x + x), String(w.y + y)])
  execFileSync('xdotool', ['click', '--repeat', String(repeat), '--delay', '80', '1'])
}
export function moveTo (w, x, y) {
  execFileSync('xdotool', ['mousemove', '--sync', String(w.x + x), String(w.y + y)])
}

// Saves a screenshot of the window's rectangle as PNG at `file`.
export function screenshot (w, file) {
  mkdirSync(dirname(file), { recursive: true })
  execFileSync('import', ['-window', 'root', '-crop', `${w.width}x${w.height}+${w.x}+${w.y}`, '+repage', file])
  return file
}

// The colour [r, g, b] at (x, y) of a saved screenshot.
export function pixel (file, x, y) {
  const out = execFileSync('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)] %[fx:int(255*p{${x},${y}}.g)] %[fx:int(255*p{${x},${y}}.b)]`, 'info:']).toString()
  return out.trim().split(/\s+/).map(Number)
}

// How many pixels of two screenshots of one size differ by more than a shade.
export function differingPixels (fileA, fileB) {
  // compare prints the count on standard error and exits 1 when any differ.
  const r = spawnSync('compare', ['-metric', 'AE', '-fuzz', '3%', fileA, fileB, 'null:'])
  const count = Number(r.stderr.toString().trim().split(/\s+/)[0])
  if (r.status > 1 || !Number.isFinite(count)) throw new Error('compare failed: ' + r.stderr.toString())
  return count
}

// Which status dot a colour is: 'cyan', 'green', 'amber', 'red' (the four
// images' centre colours), or null when it is none of them.
const dotColours = { cyan: [107, 224, 241], green: [114, 221, 160], amber: [246, 200, 109], red: [244, 132, 130] }
export function dotColour (rgb) {
  let best = null
  let bestDistance = 45 * 45 * 3
  for (const [name, ref] of Object.entries(dotColours)) {
    const d = ref.reduce((sum, v, i) => sum + (v - rgb[i]) ** 2, 0)
    if (d < bestDistance) { best = name; bestDistance = d }
  }
  return best
}

// Where row i's status dot is drawn, in window coordinates (its centre).
export const rowDot = (i) => ({ x: 20 + 4 + 3, y: 150 + 23 * i + 7 + 3 })
// The middle of row i, for clicks.
export const rowMiddle = (i) => ({ x: 20 + 200, y: 150 + 23 * i + 11 })

// The pop-up menu on screen: its rectangle and item count (-1 when Wine
// cannot tell another process; the log then tells what it showed), or null
// after `ms`.
export function waitMenu (ms = 2000) {
  const line = probe('menu', 0, Math.min(bounded(ms), hangMs / 2))
  if (line === null) return null
  const [x, y, width, height, count] = line.trim().split(/\s+/).map(Number)
  return { x, y, width, height, count }
}

// A right click on row `row` of the main window `w` at display scale `s`,
// made again until a menu is up: a click in the moment the window is still
// being shown can be lost. Resolves with the menu.
export function rowMenu (w, row = 0, s = 1) {
  const at = (n) => Math.round(n * s)
  const p = rowMiddle(row)
  return until(`the menu of row ${row}`, () => {
    moveTo(w, at(p.x) - 1, at(p.y))
    moveTo(w, at(p.x), at(p.y))
    execFileSync('xdotool', ['click', '3'])
    return waitMenu()
  })
}

// Clicks item `i` of `menu` (of three items where Wine cannot count them).
export function pickMenuItem (menu, i) {
  const count = menu.count > 0 ? menu.count : 3
  const x = menu.x + Math.floor(menu.width / 2)
  const y = menu.y + Math.floor(((i + 0.5) * menu.height) / count)
  execFileSync('xdotool', ['mousemove', '--sync', String(x - 1), String(y)])
  execFileSync('xdotool', ['mousemove', '--sync', String(x), String(y)])
  execFileSync('xdotool', ['click', '1'])
}

// The player list window: { x, y, width, height, visible, foreground, title },
// or null after `ms`.
export function waitPlayers (ms = 15000) {
  const line = probe('players', Math.min(bounded(ms), hangMs / 2))
  if (line === null) return null
  const [rect, title] = line.replace(/\r?\n$/, '').split('\t')
  const [x, y, width, height, visible, foreground] = rect.trim().split(/\s+/).map(Number)
  return { x, y, width, height, visible: visible === 1, foreground: foreground === 1, title }
}

// A test A2S server (velkora-a2s-server.exe under Wine) with `args`; resolves
// { port, output, stop } once it listens.
export async function startA2S (args) {
  const server = startWine(a2sExe, args)
  const port = await until('the test A2S server to listen', () => {
    const m = server.output().match(/listening on [^:]+:(\d+)/)
    return m && Number(m[1])
  })
  const stop = async () => {
    server.child.kill('SIGINT')
    // A server that ignores the signal (a hung Wine) is ended for good.
    const timer = setTimeout(() => server.child.kill('SIGKILL'), 10000)
    try { return await server.exited } finally { clearTimeout(timer) }
  }
  return { port, output: server.output, stop }
}

// Writes the server list file made from `records` (objects with the file's keys) at `file`.
export function writeServerList (file, records) {
  const json = join(dirname(file), 'list.json')
  writeFileSync(json, JSON.stringify(records))
  execFileSync('wine', [listExe, 'encode', winPath(json), winPath(file)], { stdio: 'ignore', timeout: hangMs })
  rmSync(json)
  if (!existsSync(file)) throw new Error(`velkora-list did not write ${file}`)
}

// Holds UDP `port` on all local addresses, as another program would.
export async function takePort (port) {
  const socket = dgram.createSocket('udp4')
  await new Promise((resolve, reject) => { socket.once('error', reject); socket.bind(port, '0.0.0.0', resolve) })
  return { release: () => new Promise((resolve) => socket.close(resolve)) }
}

// `count` different free UDP ports (free a moment ago). Each socket is held
// until all are chosen: a port just closed is often handed out again next.
export async function freePorts (count) {
  const sockets = []
  try {
    for (let i = 0; i < count; i++) {
      const socket = dgram.createSocket('udp4')
      sockets.push(socket)
      await new Promise((resolve, reject) => { socket.once('error', reject); socket.bind(0, '0.0.0.0', resolve) })
    }
    return sockets.map((s) => s.address().port)
  } finally {
    await Promise.all(sockets.map((s) => new Promise((resolve) => { try { s.close(resolve) } catch { resolve() } })))
  }
}

// gamedig's answer from a server's local query port.
export function queryLocal (port) {
  return GameDig.query({
    type: 'protocol-valve', host: '127.0.0.1', port,
    requestRules: true, requestRulesRequired: true, requestPlayersRequired: true,
    maxRetries: 2, socketTimeout: 3000, attemptTimeout: 10000
  })
}

// The share (0 to 1) of near-white pixels in a rectangle of a saved
// screenshot: where the window's white text is drawn, and nothing else is.
export function brightShare (file, x, y, width, height) {
  const out = execFileSync('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage',
    '-colorspace', 'Gray', '-threshold', '75%', '-format', '%[fx:mean]', 'info:']).toString()
  return Number(out.trim())
}

// Wine gives the programs of a prefix its LogPixels as the display's DPI.
const desktopKey = 'HKCU\\Control Panel\\Desktop'

// The prefix's LogPixels, or null when it has none (Wine then uses 96).
export function logPixels () {
  const r = spawnSync('wine', ['reg', 'query', desktopKey, '/v', 'LogPixels'], { timeout: hangMs })
  const m = r.stdout.toString().match(/LogPixels\s+REG_DWORD\s+0x([0-9a-f]+)/i)
  return m ? parseInt(m[1], 16) : null
}
export function setLogPixels (dpi) {
  spawnSync('wine', logPixelsCommand(dpi), { stdio: 'ignore', timeout: hangMs })
  // A scale that silently stayed would measure the wrong window.
  if (logPixels() !== dpi) throw new Error(`LogPixels could not be set to ${dpi}`)
}
function logPixelsCommand (dpi) {
  return dpi === null
    ? ['reg', 'delete', desktopKey, '/v', 'LogPixels', '/f']
    : ['reg', 'add', desktopKey, '/v', 'LogPixels', '/t', 'REG_DWORD', '/d', String(dpi), '/f']
}

// Settings changed outside a test's own folders (scripts/saved-settings.sh):
// recorded, with how to put them back, before the change, so that a run
// killed midway has them put back at the next start. This node process owns
// the records.
function settings (fn, ...args) {
  const r = spawnSync('bash', ['-c', `. "$VELKORA_ROOT/scripts/saved-settings.sh" && ${fn} "$@"`, fn, ...args],
    { env: { ...process.env, VELKORA_SETTING_OWNER: String(process.pid) }, stdio: ['ignore', 'inherit', 'inherit'], timeout: hangMs })
  if (r.status !== 0) throw new Error(`${fn} ${args.join(' ')} failed`)
}
export const saveSetting = (name, command) => settings('velkora_setting_save', name, ...command)
export const restoreSetting = (name) => settings('velkora_setting_restore', name)
export const restoreEndedSettings = () => settings('velkora_settings_restore_ended')

// Records the prefix's LogPixels before a test changes it: what a killed run
// left changed is put back first, so the value recorded is the prefix's own.
// Returns it (null: none, which Wine takes as 96).
export function saveLogPixels () {
  restoreEndedSettings()
  const own = logPixels()
  saveSetting('prefix-logpixels', ['env', `WINEPREFIX=${prefix}`, 'wine', ...logPixelsCommand(own)])
  return own
}
export function restoreLogPixels (own) {
  restoreSetting('prefix-logpixels')
  if (logPixels() !== own) throw new Error(`LogPixels was not put back to ${own}`)
}

// What the Velkora window shows, told by what only one of the two windows
// draws (their background is the same): 'main' when the list's chrome is
// drawn (the column headings, the status legend and the hint below the
// list), 'update' when the progress bar's label is drawn and none of the
// chrome; null for neither (not drawn yet, or between the two). Rectangles
// in units of the 96 DPI layout, scaled by `scale`.
// For a test file that changes the prefix's display scale: a first run's
// install before its tests and after them, and the scale put back at the
// end. The scale is recorded first, so that a run killed midway has it put
// back at the next start (scripts/saved-settings.sh).
export function ownScaleAndInstall () {
  let saved = null
  before(hook(async () => {
    saved = saveLogPixels()
    await resetInstall()
  }))
  after(hook(async () => {
    await resetInstall()
    restoreLogPixels(saved)
  }))
}

export const listChrome = { headings: [30, 131, 460, 16], legend: [288, 104, 220, 16], hint: [140, 305, 240, 16] }
export const progressLabel = [111, 212, 300, 20]
export function shows (file, scale = 1) {
  const share = ([x, y, width, height]) => {
    const r = (n) => Math.round(n * scale)
    return brightShare(file, r(x), r(y), r(x + width) - r(x), r(y + height) - r(y))
  }
  const chrome = Object.values(listChrome).map(share)
  if (chrome.every((c) => c > 0.01)) return 'main'
  if (chrome.every((c) => c === 0) && share(progressLabel) > 0) return 'update'
  return null
}

// Waits until the Velkora window shows `what` ('main' or 'update'); resolves
// the window and the screenshot (at `file`) that showed it.
export async function waitShown (what, file, { scale = 1 } = {}) {
  let w = null
  await until(`the ${what} window`, () => {
    w = waitWindow(1000)
    return w !== null && w.visible && !w.iconic && shows(screenshot(w, file), scale) === what
  })
  return w
}
