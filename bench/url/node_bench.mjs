// The same measurement as url_bench.cpp, with Node's built-in URL class.
import { readFileSync } from 'node:fs';

function load(path) {
  const lines = readFileSync(path, 'utf8').split('\n').filter((l) => l.length > 0);
  return path.endsWith('.jsonl') ? lines.map((l) => JSON.parse(l)) : lines.map((l) => [l, null]);
}

function parseAll(entries) {
  let sink = 0;
  for (const [input, base] of entries) {
    try {
      sink += (base === null ? new URL(input) : new URL(input, base)).href.length;
    } catch {
      sink += 1;
    }
  }
  return sink;
}

for (const path of process.argv.slice(2)) {
  const entries = load(path);
  let sink = 0;
  let rounds = 1;
  for (;;) {
    const start = process.hrtime.bigint();
    for (let r = 0; r < rounds; ++r) sink += parseAll(entries);
    if (Number(process.hrtime.bigint() - start) > 200e6) break;
    rounds *= 2;
  }
  let best = Infinity;
  for (let run = 0; run < 7; ++run) {
    const start = process.hrtime.bigint();
    for (let r = 0; r < rounds; ++r) sink += parseAll(entries);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / (rounds * entries.length));
  }
  console.log(`${path} ${best}${sink === 0 ? ' ' : ''}`);
}
