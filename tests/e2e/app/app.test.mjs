// End to end: the real Velkora.exe under Wine in Xvfb, used as a player uses
// it: started from an awkward folder, started twice, serving three test
// servers and one whose port is taken, double-clicked, and closed.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import * as v from './velkora-exe.mjs'

const shots = process.env.VELKORA_E2E_SHOTS || join(v.build, 'e2e-shots')
mkdirSync(shots, { recursive: true })

before(v.resetInstall)
after(v.resetInstall)

// Starts Velkora.exe from a folder whose name has spaces and Chinese, as a
// first run; resolves with the window once the installed copy shows its main
// window (its update window comes first, for as long as the check takes).
async function firstRun () {
  const dir = join(v.prefix, 'drive_c', 'users', 'John Smith 张三', '下载 Downloads')
  const exe = v.placeVelkora(dir)
  const first = v.startWine(v.winPath(exe))
  const code = await first.ended('the first start')
  assert.equal(code, 0, first.output())
  assert.ok(existsSync(v.installedExe), 'the installed copy is in LocalAppdata\\Velkora')
  return v.waitShown('main', join(shots, 'first-run.png'))
}

test('1. a first start from a folder with spaces and Chinese relaunches once, from the install folder', async () => {
  await v.resetInstall()
  const w = await firstRun()
  assert.equal(w.width, 522)
  assert.equal(w.height, 330)
  // Give a relaunch loop the time to show itself: a loop would replace the
  // process again and again (each copy sees itself as not installed).
  const installed = v.winPath(v.installedExe).toLowerCase()
  for (let i = 0; i < 20; i++) {
    const running = v.velkoraProcesses()
    assert.equal(running.length, 1, `exactly one Velkora.exe: ${running}`)
    assert.equal(running[0].toLowerCase(), installed)
    await v.sleep(100)
  }
})

test('2. a second start shows the box and brings the minimised window back', async () => {
  // The main window, whether test 1 left it or a new first run shows it.
  const w = v.velkoraProcesses().length === 1
    ? await v.waitShown('main', join(shots, 'before-minimise.png'))
    : (await v.resetInstall(), await firstRun())
  const before = v.screenshot(w, join(shots, 'before-minimise.png'))
  v.click(w, 453 + 16, 5 + 10) // minimise
  await v.until('the window minimised', () => v.waitWindow()?.iconic)
  const second = v.startWine(v.winPath(v.installedExe))
  const box = v.waitBox()
  assert.deepEqual(box?.text, '请勿重复启动！')
  v.pressBox(1)
  assert.equal(await second.ended('the second start'), 0)
  await v.until('the window shown again', () => { const s = v.waitWindow(); return s && !s.iconic && s.visible })
  // In front, not only shown: the box of the second start had the foreground.
  await v.until('the window in the foreground', () => v.waitWindow()?.foreground)
  // Minimised, the window draws nothing; back, it draws at once what it showed
  // (the pointer has moved off the minimise button, hence a few pixels' leeway).
  await v.until('the window drawn again as before', () => {
    const after = v.screenshot(v.waitWindow(), join(shots, 'after-restore.png'))
    return v.differingPixels(before, after) < (w.width * w.height) / 100
  })
  assert.equal(v.velkoraProcesses().length, 1)
})

// An elevated copy's mutex refuses a copy without elevation (access denied):
// that still means another copy runs, so this one neither installs nor runs.
test('2b. a second start beside a copy running elevated shows the box and ends', async (t) => {
  await v.resetInstall()
  const elevated = await v.holdMutexAsElevated()
  t.after(() => elevated.release())
  const exe = v.placeVelkora(join(v.prefix, 'drive_c', 'users', 'John Smith 张三', '下载 Downloads'))
  const second = v.startWine(v.winPath(exe))
  const box = v.waitBox()
  assert.deepEqual(box?.text, '请勿重复启动！')
  v.pressBox(1)
  assert.equal(await second.ended('the second start'), 0, second.output())
  assert.ok(!existsSync(v.installedExe), 'nothing installed')
  assert.deepEqual(v.velkoraProcesses(), [])
})

test('3-5. servers: rows, dots, gamedig, double clicks, retry and close', async (t) => {
  await v.resetInstall()
  const servers = [
    await v.startA2S(['--name', 'Velkora fast', '--map', 'TheIsland', '--players', '2', '--max-players', '20',
      '--player', 'Alice', '--player', 'Bob', '--rule', 'ClusterId_s=velkora', '--log']),
    await v.startA2S(['--name', 'Velkora slow', '--map', 'Ragnarok', '--players', '1', '--max-players', '70',
      '--player', 'Carol', '--rule', 'SESSIONISPVE_i=1', '--delay-ms', '300']),
    await v.startA2S(['--name', 'Velkora challenge', '--map', 'Fjordur', '--players', '1', '--max-players', '40',
      '--player', 'Dave', '--rule', 'MODS_s=none', '--info-challenge'])
  ]
  const ports = await v.freePorts(8)
  const local = []
  for (let i = 0; i < 4; i++) local.push({ game: ports[2 * i], query: ports[2 * i + 1] })
  const taken = await v.takePort(local[3].game)
  t.after(async () => { await taken.release().catch(() => {}); for (const s of servers) await s.stop() })

  // The installed copy with the list beside it, started as the relaunch starts it.
  const dir = v.installDir
  const exe = v.placeVelkora(dir)
  const records = servers.map((s, i) => ({
    Name: `row ${i}`, Map: '?', GamePortLocal: local[i].game, SteamPortLocal: local[i].query,
    ReferralServer: '127.0.0.1', GamePortRemote: s.port, SteamPortRemote: s.port
  }))
  records.push({
    Name: 'taken', Map: '?', GamePortLocal: local[3].game, SteamPortLocal: local[3].query,
    ReferralServer: '127.0.0.1', GamePortRemote: servers[0].port, SteamPortRemote: servers[0].port
  })
  v.writeServerList(join(dir, 'Velkora.crt'), records)
  // The schedule's period is a day, so that the refresh at start is the
  // only one it makes: a second refresh can only be the wake's.
  const app = v.startWine(v.winPath(exe), [], { env: { ...process.env, VELKORA_STATUS_TIMES: '86400000,90000' } })
  t.after(() => v.probe('terminate'))
  const w = await v.waitShown('main', join(shots, 'main-window.png'))

  // After the first status refresh the rows carry the servers' names.
  const expected = [
    { name: 'Velkora fast', map: 'TheIsland', players: ['Alice', 'Bob'], rule: ['ClusterId_s', 'velkora'] },
    { name: 'Velkora slow', map: 'Ragnarok', players: ['Carol'], rule: ['SESSIONISPVE_i', '1'] },
    { name: 'Velkora challenge', map: 'Fjordur', players: ['Dave'], rule: ['MODS_s', 'none'] }
  ]
  // Answered, whichever class its round trip gets on this machine.
  await v.until('the fast row answered', () => {
    const shot = v.screenshot(w, join(shots, 'main-window.png'))
    return ['green', 'amber', 'red'].includes(v.dotColour(v.pixel(shot, v.rowDot(0).x, v.rowDot(0).y)))
  })
  const shot = join(shots, 'main-window.png')
  for (let i = 0; i < 4; i++) {
    assert.ok(v.dotColour(v.pixel(shot, v.rowDot(i).x, v.rowDot(i).y)), `row ${i} has a status dot`)
  }
  assert.equal(v.dotColour(v.pixel(shot, v.rowDot(4).x, v.rowDot(4).y)), null, 'no fifth row')
  const blink = new Set()
  await v.until('the failed row to blink cyan and green', () => {
    const s = v.screenshot(w, join(shots, 'blink.png'))
    blink.add(v.dotColour(v.pixel(s, v.rowDot(3).x, v.rowDot(3).y)))
    return blink.has('cyan') && blink.has('green')
  })

  const check = async (i, e) => {
    const state = await v.queryLocal(local[i].query)
    assert.equal(state.name, e.name)
    assert.equal(state.map, e.map)
    assert.deepEqual([...state.players].map((p) => p.name).sort(), e.players)
    assert.equal(state.raw.rules[e.rule[0]], e.rule[1])
  }
  for (let i = 0; i < 3; i++) await check(i, expected[i])

  // Waking from sleep refreshes the status at once, counted by the status's
  // one log line per refresh; the fast server is asked directly (through the
  // relay its reply stays cached for 33 s).
  const refreshes = () => logLines().filter((l) => /^status: refresh \d+: /.test(l))
  await v.until('the refresh at start in the log', () => refreshes().length >= 1)
  assert.equal(refreshes().length, 1, `one refresh before the wake: ${refreshes()}`)
  const infoRequests = () => (servers[0].output().match(/^request info/gm) || []).length
  const beforeResume = infoRequests()
  assert.notEqual(v.probe('resume'), null, 'the window is there to be told')
  await v.until('the refresh after waking in the log', () => refreshes().length >= 2)
  assert.match(refreshes()[1], /^status: refresh 2: \d+ answered, \d+ unanswered, \d+ not sent; network reached$/)
  assert.ok(infoRequests() > beforeResume, 'the wake\'s refresh asked the fast server')

  // 4. A double click on a working row: the LAN hint.
  v.click(w, v.rowMiddle(0).x, v.rowMiddle(0).y, 2)
  assert.deepEqual(v.waitBox(), { caption: '局域网隧道已经建立', text: '请在游戏非官服列表处下拉选择局域网，从局域网进入游戏！' })
  v.pressBox(1)
  // On the failed row: the retry question; with the port freed, Yes opens it.
  await v.until('the hint box gone', () => v.waitBox(100) === null)
  v.click(w, v.rowMiddle(3).x, v.rowMiddle(3).y, 2)
  assert.deepEqual(v.waitBox(), { caption: '无法建立局域网隧道', text: '无法与该地图建立局域网隧道！是否要重新尝试创建？' })
  await taken.release()
  v.pressBox(6)
  const failed = v.waitBox(2000)
  assert.equal(failed, null, `the retry failed: ${JSON.stringify(failed)}`)
  await check(3, expected[0])

  // 5. Close asks first: Cancel keeps everything, OK ends the program.
  await v.until('no box', () => v.waitBox(100) === null)
  v.click(w, 485 + 16, 5 + 10)
  assert.deepEqual(v.waitBox(), { caption: '提示', text: '关闭程序将会断开局域网与服务器的连接，是否继续？' })
  v.pressBox(2)
  await check(1, expected[1])
  assert.equal(v.velkoraProcesses().length, 1)
  v.click(w, 485 + 16, 5 + 10)
  assert.equal(v.waitBox()?.caption, '提示')
  v.pressBox(1)
  assert.equal(await app.ended('the program, after OK'), 0)
  assert.equal(v.velkoraProcesses().length, 0)

  // The log a player would send: the start, the decisions, the update check,
  // every relay with the taken one's port and the system's reason, the end.
  const lines = logLines()
  assert.match(lines[0], /^start: Velkora \d+\.\d+\.\d+, debug off, minimized off, launched as /, lines.join('\n'))
  const has = (prefix, text = '') => lines.some((l) => l.startsWith(prefix) && l.includes(text))
  assert.ok(has('install: ', 'is in place; kept'), lines.join('\n'))
  assert.ok(has('relaunch: running as the installed copy'), lines.join('\n'))
  assert.ok(has('update: checking ', 'failed: '), lines.join('\n'))
  // Rows go by their ports: the first status refresh may have renamed them already.
  const opened = (i) => `game port ${local[i].game} and query port ${local[i].query} to 127.0.0.1 (${records[i].GamePortRemote}, ${records[i].SteamPortRemote})`
  for (let i = 0; i < 3; i++) assert.ok(has('relay opened: ', opened(i)), lines.join('\n'))
  const refused = lines.filter((l) => l.startsWith('relay refused: '))
  assert.equal(refused.length, 1, lines.join('\n'))
  assert.match(refused[0], new RegExp(`^relay refused: game relay of ".*" on local port ${local[3].game}: .+ \\(system error \\d+\\)$`))
  const retried = lines.findIndex((l) => l.startsWith('relay opened: ') && l.includes(opened(3)))
  assert.ok(retried > lines.indexOf(refused[0]), 'the retry is in the log too')
  assert.equal(lines.at(-1), 'end')
})

// The installed copy's log: its lines without their times and process ids.
// Every line must carry both.
function logLines () {
  const text = readFileSync(join(v.installDir, 'Velkora.log'), 'utf8')
  // Up to the last whole line: the program may be writing the next one.
  const lines = text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter((l) => l.length > 0)
  const stamp = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z \[\d+\] /
  for (const line of lines) assert.match(line, stamp, line)
  return lines.map((l) => l.replace(stamp, ''))
}

test('6. a list with a NUL in a name and a map: the window stays up and keeps drawing', async (t) => {
  await v.resetInstall()
  const ports = await v.freePorts(4)
  const local = []
  for (let i = 0; i < 2; i++) local.push({ game: ports[2 * i], query: ports[2 * i + 1] })
  // Row 0's port is taken, so its dot blinks: a window whose frames stopped
  // would show one colour for good.
  const taken = await v.takePort(local[0].game)
  t.after(() => taken.release().catch(() => {}))
  const exe = v.placeVelkora(v.installDir)
  v.writeServerList(join(v.installDir, 'Velkora.crt'), [
    { Name: 'nul\u0000name', Map: '\u0000', GamePortLocal: local[0].game, SteamPortLocal: local[0].query, ReferralServer: '127.0.0.1', GamePortRemote: 9, SteamPortRemote: 9 },
    { Name: '\u0000', Map: 'map\u0000', GamePortLocal: local[1].game, SteamPortLocal: local[1].query, ReferralServer: '127.0.0.1', GamePortRemote: 9, SteamPortRemote: 9 }
  ])
  const app = v.startWine(v.winPath(exe))
  t.after(() => v.probe('terminate'))
  const w = await v.waitShown('main', join(shots, 'nul-names.png'))
  // Frames go on: the failed row's dot shows both of its colours.
  const blink = new Set()
  await v.until('row 0 to blink', () => {
    const s = v.screenshot(w, join(shots, 'nul-names.png'))
    blink.add(v.dotColour(v.pixel(s, v.rowDot(0).x, v.rowDot(0).y)))
    return blink.has('cyan') && blink.has('green')
  })
  assert.equal(v.shows(join(shots, 'nul-names.png')), 'main', 'still the main window')
  assert.equal(v.waitBox(100), null, 'no error box')
  assert.equal(v.velkoraProcesses().length, 1)
  assert.ok(v.dotColour(v.pixel(join(shots, 'nul-names.png'), v.rowDot(1).x, v.rowDot(1).y)), 'row 1 is drawn')
  const lines = logLines()
  assert.deepEqual(lines.filter((l) => l.startsWith('window: ')), [], 'no frame failed')
})

test('7. a truncated installed copy is repaired from the running copy at the next start', async () => {
  await v.resetInstall()
  mkdirSync(v.installDir, { recursive: true })
  // What an interrupted copy leaves: a few bytes of the program.
  writeFileSync(v.installedExe, readFileSync(v.velkoraExe).subarray(0, 5))
  const dir = join(v.prefix, 'drive_c', 'users', 'Public', 'velkora-repair')
  const first = v.startWine(v.winPath(v.placeVelkora(dir)))
  assert.equal(await first.ended('the start from elsewhere'), 0, first.output())
  await v.waitShown('main', join(shots, 'repaired.png'))
  assert.ok(readFileSync(v.installedExe).equals(readFileSync(v.velkoraExe)), 'the installed copy is whole again')
  assert.deepEqual(readdirSync(v.installDir).filter((n) => n.endsWith('.part')), [], 'no temporary file is left')
  const running = v.velkoraProcesses()
  assert.deepEqual(running.map((p) => p.toLowerCase()), [v.winPath(v.installedExe).toLowerCase()])
  const lines = logLines()
  assert.ok(lines.some((l) => l.startsWith('install: ') && l.includes('was not a whole executable; copied from')), lines.join('\n'))
  // The next start from the same place keeps the working copy it finds.
  v.probe('terminate')
  await v.until('no Velkora.exe running', () => v.velkoraProcesses().length === 0)
  const before = statSync(v.installedExe).mtimeMs
  const second = v.startWine(v.winPath(join(dir, 'Velkora.exe')))
  assert.equal(await second.ended('the second start from elsewhere'), 0, second.output())
  await v.waitShown('main', join(shots, 'repaired-kept.png'))
  assert.equal(statSync(v.installedExe).mtimeMs, before, 'a working installed copy is never overwritten')
  assert.ok(logLines().some((l) => l.startsWith('install: ') && l.endsWith('is in place; kept')))
})

// What a rollback leaves when it had no previous program to put back and the
// rejected build could not be removed either (a scanner held it for good):
// the rejected build installed, its record beside it, no ".old".
test('7b. a rejected release left installed with nothing to put back is replaced by the running copy', async () => {
  await v.resetInstall()
  mkdirSync(v.installDir, { recursive: true })
  const rejected = readFileSync(v.loopbackExe)
  writeFileSync(v.installedExe, rejected)
  const md5 = createHash('md5').update(rejected).digest('hex')
  const field = (text) => `${Buffer.byteLength(text)}\n${text}`
  writeFileSync(join(v.installDir, 'Velkora.rejected'), 'velkora-update-marker 1\n' + field('9.9.9\r\n') + field(md5))
  const dir = join(v.prefix, 'drive_c', 'users', 'Public', 'velkora-after-rejection')
  const first = v.startWine(v.winPath(v.placeVelkora(dir)))
  assert.equal(await first.ended('the start from elsewhere'), 0, first.output())
  await v.waitShown('main', join(shots, 'rejected-replaced.png'))
  assert.ok(readFileSync(v.installedExe).equals(readFileSync(v.velkoraExe)), 'the player\'s copy is installed')
  const running = v.velkoraProcesses()
  assert.deepEqual(running.map((p) => p.toLowerCase()), [v.winPath(v.installedExe).toLowerCase()])
  const lines = logLines()
  assert.ok(lines.some((l) => l.startsWith('install: ') && l.includes('was the release the restart watch rejected; copied from')), lines.join('\n'))
})

// The two windows share their background; the list's chrome (column headings,
// status legend, the double-click hint) belongs to the main window alone.
test('8. the update window shows no list chrome; the main window draws its own', async (t) => {
  await v.resetInstall()
  const check = await v.holdUpdateCheck()
  t.after(() => check.release())
  const exe = v.placeVelkora(v.installDir, v.loopbackExe)
  v.writeServerList(join(v.installDir, 'Velkora.crt'), [])
  v.startWine(v.winPath(exe))
  t.after(() => v.probe('terminate'))
  const share = (file, [x, y, width, height]) => v.brightShare(file, x, y, width, height)
  // The update window comes first, and stays while its check is held: known
  // by its progress bar's label alone (the list is empty, so the main window
  // draws nothing there), once the check has reached the server.
  const update = join(shots, 'update-window.png')
  let w = null
  await v.until('the update window\'s label, with its check under way', () => {
    w = v.waitWindow(1000)
    return w !== null && w.visible && !w.iconic && check.connections() > 0 &&
      share(v.screenshot(w, update), v.progressLabel) > 0
  })
  for (const [name, rect] of Object.entries(v.listChrome)) {
    assert.equal(share(update, rect), 0, `no ${name} in the update window`)
  }
  await check.release()
  await v.until('the main window with its chrome', () => {
    const main = v.screenshot(w, join(shots, 'main-window-empty.png'))
    return Object.values(v.listChrome).every((rect) => share(main, rect) > 0.01)
  })
})
