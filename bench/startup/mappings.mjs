// Where the shell's memory goes: loads the desktop page in the shell and in the bare window, waits
// for the load event and a settling second, and prints each process's resident memory by mapping
// (file-backed libraries grouped by file, anonymous memory as heap/anon), with the shell's extra.
//
//   node bench/startup/mappings.mjs [build-dir] [port]
//
// Needs a display; serves the demo on the given port (default 3000).
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
const port = Number(process.argv[3] ?? 3000);
const base = `http://localhost:${port}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const reports = async () => (await fetch(`${base}/__reports`)).json();

// Rss and Pss in kB per mapping name.
function mappings(pid) {
  const sizes = new Map();
  let name = '';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (header) {
      name = header[1] ? (header[1].startsWith('/') ? basename(header[1]) : header[1]) : '[anon]';
      if (!sizes.has(name)) sizes.set(name, { rss: 0, pss: 0 });
      continue;
    }
    const field = /^(Rss|Pss):\s+(\d+) kB/.exec(line);
    if (field) sizes.get(name)[field[1].toLowerCase()] += Number(field[2]);
  }
  return sizes;
}

async function snapshot(command, args, env) {
  const before = (await reports()).length;
  const profile = mkdtempSync(join(tmpdir(), 'vorla-bench-'));
  const child = spawn(command, args, { env: { ...process.env, XDG_DATA_HOME: profile, ...env }, stdio: 'ignore' });
  const exited = new Promise((r) => child.on('exit', r));
  let loaded = false;
  for (let i = 0; i < 600 && !loaded; i++) {
    loaded = (await reports()).length > before;
    if (!loaded) await sleep(10);
  }
  await sleep(1000);
  const sizes = mappings(child.pid);
  const hwm = Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);
  child.kill('SIGTERM');
  await exited;
  rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
  if (!loaded) throw new Error(`${command} never reported its load event`);
  return { sizes, hwm };
}

const server = spawn(join(build, 'vorla-demo-server'), ['--port', String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((r) => server.stdout.once('data', r));
try {
  await snapshot(join(build, 'bench', 'vorla-bare-window'), [`${base}/desktop`]);  // warm the page cache
  const shell = await snapshot(join(build, 'vorla-desktop'), [], { VORLA_DESKTOP_URL: base });
  const bare = await snapshot(join(build, 'bench', 'vorla-bare-window'), [`${base}/desktop`]);
  const names = new Set([...shell.sizes.keys(), ...bare.sizes.keys()]);
  const zero = { rss: 0, pss: 0 };
  const rows = [...names].map((n) => ({ n, s: shell.sizes.get(n) ?? zero, b: bare.sizes.get(n) ?? zero }))
    .map((r) => ({ ...r, extra: r.s.rss - r.b.rss }))
    .filter((r) => r.extra !== 0)
    .sort((x, y) => Math.abs(y.extra) - Math.abs(x.extra));
  const sum = (sizes, key) => [...sizes.values()].reduce((a, v) => a + v[key], 0);
  console.log(`${'mapping'.padEnd(40)} ${'shell Rss'.padStart(10)} ${'bare Rss'.padStart(10)} ${'extra'.padStart(8)}  (kB)`);
  for (const r of rows.slice(0, 40))
    console.log(`${r.n.slice(0, 40).padEnd(40)} ${String(r.s.rss).padStart(10)} ${String(r.b.rss).padStart(10)} ${String(r.extra).padStart(8)}`);
  console.log(`${'total Rss'.padEnd(40)} ${String(sum(shell.sizes, 'rss')).padStart(10)} ${String(sum(bare.sizes, 'rss')).padStart(10)} ` +
              `${String(sum(shell.sizes, 'rss') - sum(bare.sizes, 'rss')).padStart(8)}`);
  console.log(`${'peak Rss (VmHWM)'.padEnd(40)} ${String(shell.hwm).padStart(10)} ${String(bare.hwm).padStart(10)} ${String(shell.hwm - bare.hwm).padStart(8)}`);
} finally {
  server.kill();
}
