// Start-up benchmark: time from exec to the desktop page's load event, and peak resident memory,
// for the shell and for a bare WebKitGTK window loading the same page, in alternating runs.
//
//   node bench/startup/run.mjs [build-dir] [runs] [port]
//
// Needs a display (scripts/env.sh's vorla_ensure_display) and the port free (default 3000).
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 6);
const port = Number(process.argv[4] ?? 3000);
const base = `http://localhost:${port}`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const reports = async () => (await fetch(`${base}/__reports`)).json();

// Peak resident memory (VmHWM) of a process and of all its descendants, in kB.
function peakMemory(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch { /* the process ended */ }
  }
  const hwm = (pid) => {
    try {
      return Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch { return 0; }
  };
  let own = hwm(root), all = 0;
  const walk = (pid) => { all += hwm(pid); (children.get(pid) ?? []).forEach(walk); };
  walk(root);
  return { own, all };
}

async function measure(command, args, env) {
  const before = (await reports()).length;
  const profile = mkdtempSync(join(tmpdir(), 'vorla-bench-'));
  const start = Date.now();
  // A fresh profile for every run; the cache folder stays where it is (GLib falls back to it for
  // the runtime folder, which the web process sandbox needs to exist).
  const child = spawn(command, args, { env: { ...process.env, XDG_DATA_HOME: profile, ...env }, stdio: 'ignore' });
  const exited = new Promise((r) => child.on('exit', r));
  let loaded;
  for (let i = 0; i < 600 && !loaded; i++) {
    const all = await reports();
    if (all.length > before) loaded = all[all.length - 1];
    else await sleep(10);
  }
  await sleep(500);
  const memory = peakMemory(child.pid);
  child.kill('SIGTERM');
  await exited;
  rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
  if (!loaded) throw new Error(`${command} never reported its load event`);
  return { ms: loaded.at - start, ...memory };
}

const quantile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.round(q * (s.length - 1))]; };
const median = (xs) => quantile(xs, 0.5);
// Median and p10 .. p90 of a run-by-run figure, so the result says how sure it is.
const spread = (xs, digits) => `${median(xs).toFixed(digits)} (p10 .. p90 ${quantile(xs, 0.1).toFixed(digits)}` +
  ` .. ${quantile(xs, 0.9).toFixed(digits)})`;

const server = spawn(join(build, 'vorla-demo-server'), ['--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((r) => server.stdout.once('data', r));
try {
  const shell = [], bare = [];
  // One warm-up each, so both find the libraries in the page cache.
  await measure(join(build, 'vorla-desktop'), [], { VORLA_DESKTOP_URL: base });
  await measure(join(build, 'bench', 'vorla-bare-window'), [`${base}/desktop`]);
  for (let i = 0; i < runs; i++) {
    shell.push(await measure(join(build, 'vorla-desktop'), [], { VORLA_DESKTOP_URL: base }));
    bare.push(await measure(join(build, 'bench', 'vorla-bare-window'), [`${base}/desktop`]));
  }
  const row = (name, xs) => console.log(`${name.padEnd(12)} load ${median(xs.map((x) => x.ms)).toFixed(0)} ms` +
    `   peak RSS ${(median(xs.map((x) => x.own)) / 1024).toFixed(1)} MiB` +
    ` (with web processes ${(median(xs.map((x) => x.all)) / 1024).toFixed(1)} MiB)`);
  console.log(`start-up to load event, median of ${runs} alternating runs`);
  row('shell', shell);
  row('bare window', bare);
  // Each run of the shell against the bare window's run beside it.
  const ratios = shell.map((x, i) => x.ms / bare[i].ms);
  const extras = shell.map((x, i) => (x.own - bare[i].own) / 1024);
  console.log(`ratio, run by run ${spread(ratios, 2)}x (goal <= 1.02x)`);
  console.log(`extra memory, run by run ${spread(extras, 1)} MiB (goal <= 5 MiB)`);
} finally {
  server.kill();
}
