// What the benchmarks that run programs under Wine read from /proc: the
// processes of one Wine prefix, their processor time and resident memory.

import { execFileSync } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'

// Clock ticks a second: the unit of the processor times below.
export const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString())

// The command line of `pid`, NUL-separated; empty when it is gone.
export function commandLine (pid) {
  try { return readFileSync(`/proc/${pid}/cmdline`).toString() } catch { return '' }
}

// Processes of `prefix` for which `matches(pid)` holds.
export function prefixProcesses (prefix, matches) {
  const found = []
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!matches(pid)) continue
      const env = readFileSync(`/proc/${pid}/environ`).toString().split('\0')
      if (env.includes(`WINEPREFIX=${prefix}`)) found.push(Number(pid))
    } catch { /* gone, or not ours */ }
  }
  return found
}

// User and system time of a process (or of one thread, as `pid/task/tid`).
export function cpuTicks (pid) {
  const stat = readFileSync(`/proc/${pid}/stat`).toString()
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return Number(fields[11]) + Number(fields[12]) // utime, stime
}

// Per thread of `pid`: its processor time, by thread id.
export function threadTicks (pid) {
  const out = {}
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try { out[tid] = cpuTicks(`${pid}/task/${tid}`) } catch { /* ended */ }
  }
  return out
}

export function residentKiB (pid) {
  const m = readFileSync(`/proc/${pid}/status`).toString().match(/VmRSS:\s+(\d+) kB/)
  return m ? Number(m[1]) : 0
}
