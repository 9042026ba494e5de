// Process-tree figures from /proc: summed PSS and summed context switches of every thread.
import { closeSync, openSync, readdirSync, readFileSync, readSync } from "node:fs";

/** `root` and all its descendants. */
export function processTree(root: number): number[] {
  const children = new Map<number, number[]>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const list = children.get(ppid) ?? [];
      list.push(Number(name));
      children.set(ppid, list);
    } catch {
      /* gone */
    }
  }
  const out: number[] = [];
  const walk = (pid: number) => {
    out.push(pid);
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

/** Summed proportional set size of the processes, in kB. */
export function pssKb(pids: number[]): number {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) total += Number(m[1]);
    } catch {
      /* gone */
    }
  }
  return total;
}

/** Per thread id, a count read from each thread's status: `fields` are summed. */
function threadCounts(pids: number[], fields: string[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const pid of pids) {
    let tids: string[] = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const s = readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
        let n = 0;
        for (const f of fields) n += Number(new RegExp(`^${f}:\\s+(\\d+)`, "m").exec(s)?.[1] ?? 0);
        out.set(`${pid}/${tid}`, n);
      } catch {
        /* gone */
      }
    }
  }
  return out;
}

/** Context switches (voluntary + involuntary) so far, per thread id, over every thread of the processes. */
export function switchesByThread(pids: number[]): Map<string, number> {
  return threadCounts(pids, ["voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"]);
}

/** Voluntary context switches so far (the thread waited: one per wake-up), per thread id. */
export function voluntarySwitchesByThread(pids: number[]): Map<string, number> {
  return threadCounts(pids, ["voluntary_ctxt_switches"]);
}

/** Switches between two samples: threads present in both count their growth, new threads all of theirs. */
export function switchesBetween(before: Map<string, number>, after: Map<string, number>): number {
  let total = 0;
  for (const [tid, n] of after) total += n - (before.get(tid) ?? 0);
  return total;
}

/** CPU time (user + system) used so far by the processes, in ms (children already reaped included). */
export function cpuMs(pids: number[]): number {
  const tick = 100; // USER_HZ on Linux
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // utime, stime, cutime, cstime are fields 14-17 (1-based); f[0] is field 3.
      ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch {
      /* gone */
    }
  }
  return (ticks * 1000) / tick;
}

/** What a process of the tree is: the host, or the web engine's GPU, renderer, utility or zygote process. */
export function processKind(pid: number, root: number): string {
  if (pid === root) return "host";
  try {
    // The engine rewrites its processes' command lines into one text; the type is a word of it.
    const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8"))?.[1];
    if (!type) return "other";
    return type === "gpu-process" ? "gpu" : type;
  } catch {
    return "gone";
  }
}

/**
 * Memory written by the process itself and no other (Private_Dirty), in kB. PSS splits shared library
 * pages among every process that maps them, so other web engine programs running on the machine
 * lower ours (and library pages count as private while no other process maps them); this figure
 * does not move with them.
 */
export function privateKb(pids: number[]): number {
  let total = 0;
  for (const pid of pids) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      for (const m of text.matchAll(/^Private_Dirty:\s+(\d+) kB/gm)) total += Number(m[1]);
    } catch {
      /* gone */
    }
  }
  return total;
}

/** PSS and private memory in kB summed by process kind (host, gpu, renderer, utility, zygote...), with a count of each. */
export function pssByKind(pids: number[], root: number): Map<string, { kb: number; privateKb: number; count: number }> {
  const out = new Map<string, { kb: number; privateKb: number; count: number }>();
  for (const pid of pids) {
    const kind = processKind(pid, root);
    const e = out.get(kind) ?? { kb: 0, privateKb: 0, count: 0 };
    e.kb += pssKb([pid]);
    e.privateKb += privateKb([pid]);
    e.count += 1;
    out.set(kind, e);
  }
  return out;
}

export const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) >> 1]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
};

/** Processes of the web engine running on the machine outside the tree (they share its libraries' pages). */
export function otherEngineProcesses(tree: number[]): number {
  const mine = new Set(tree);
  let n = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || mine.has(Number(name))) continue;
    try {
      const exe = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (/QtWebEngineProcess|ambly-webengine/.test(exe) || /(^|\/)ambly(\0|$| )/.test(exe)) n++;
    } catch {
      /* gone */
    }
  }
  return n;
}

/**
 * Resident memory of the tree as if nothing else ran on the machine, in kB: the physical pages its
 * processes map, each counted once however many of them map it (from /proc/PID/pagemap). This is
 * what PSS sums to when no other process shares the tree's libraries; unlike PSS it does not move
 * when other programs of the same web engine come and go. Needs CAP_SYS_ADMIN (page frame numbers
 * read as zero otherwise): then null.
 */
export function treeResidentKb(pids: number[]): number | null {
  const frames = new Set<number>();
  let sawZero = false;
  for (const pid of pids) {
    let smaps: string;
    let fd: number;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch {
      continue;
    }
    try {
      let range: [number, number] | null = null;
      for (const line of smaps.split("\n")) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) {
          range = [parseInt(head[1]!, 16), parseInt(head[2]!, 16)];
          continue;
        }
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (!rss || !range || rss[1] === "0") continue;
        const first = range[0] / 4096;
        const count = (range[1] - range[0]) / 4096;
        const buf = Buffer.alloc(Math.min(count, 65536) * 8);
        for (let done = 0; done < count; ) {
          const n = Math.min(count - done, 65536);
          const got = readSync(fd, buf, 0, n * 8, (first + done) * 8);
          for (let i = 0; i + 8 <= got; i += 8) {
            const entry = buf.readBigUInt64LE(i);
            if (!(entry >> 63n)) continue; // not present
            const pfn = Number(entry & ((1n << 55n) - 1n));
            if (pfn === 0) sawZero = true;
            else frames.add(pfn);
          }
          done += n;
        }
      }
    } catch {
      /* gone */
    } finally {
      closeSync(fd);
    }
  }
  if (frames.size === 0 && sawZero) return null;
  return frames.size * 4;
}
