'use strict';
// The browser (sizewalk -i) against gdu's on one tree, warm: the time from
// the command's start to its first full screen of entries, and the peak
// memory of the process with that screen open (VmHWM). Each run is a
// pseudo-terminal of 100x30 (python3's pty module: Node has none), the
// commands alternate round by round, and the medians are printed.
// Usage: node bench/browser_bench.js [TREE] [--rounds N] [--with CHECKOUT]...
//   TREE defaults to the "tree" fixture of bench/generate.js.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const os = require('node:os');

const args = process.argv.slice(2);
const roundsAt = args.indexOf('--rounds');
const rounds = roundsAt === -1 ? 7 : Number(args.splice(roundsAt, 2)[1]);
// --with DIR: also another checkout's command, in the same rounds.
const others = [];
for (let at = args.indexOf('--with'); at !== -1; at = args.indexOf('--with')) others.push(args.splice(at, 2)[1]);
const tree = path.resolve(args[0] ?? path.join(process.env.SIZEWALK_BENCH_DIR || path.join(os.tmpdir(),
  'sizewalk-bench'), 'tree'));
const sizewalk = path.resolve(__dirname, '..', 'bin', 'sizewalk.js');

// Starts argv on a new pseudo-terminal of 100x30, reads its output until
// `needle` shows, notes the time since the start and the process's VmHWM,
// lets it settle, notes VmHWM again, sends `quit` and waits for its end.
const driver = `
import os, pty, sys, time, fcntl, termios, struct, select
needle, quit = sys.argv[1].encode(), sys.argv[2].encode()
argv = sys.argv[3:]
start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack('HHHH', 30, 100, 0, 0))
    os.environ['TERM'] = 'xterm-256color'
    os.execvp(argv[0], argv)
seen = b''
first = None
def hwm():
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
while first is None:
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        sys.exit('no screen with ' + sys.argv[1])
    chunk = os.read(fd, 1 << 16)
    seen = (seen + chunk)[-65536:]
    if needle in seen:
        first = time.monotonic() - start
at_first = hwm()
time.sleep(0.5)
settled = hwm()
os.write(fd, quit)
try:
    while os.read(fd, 1 << 16):
        pass
except OSError:
    pass
os.waitpid(pid, 0)
print(first, at_first, settled)
`;

function once(needle, argv) {
  const result = spawnSync('python3', ['-c', driver, needle, 'q', ...argv], { encoding: 'utf8', timeout: 120_000 });
  if (result.status !== 0) throw new Error(`${argv.join(' ')}: ${result.stderr}`);
  const [seconds, atFirst, settled] = result.stdout.trim().split(' ').map(Number);
  return { seconds, peak: Math.max(atFirst, settled) };
}

// The end of sizewalk's footer ("... disk usage · N items · by size"), in
// either measure: it starts in disk usage, as du and gdu count.
const footer = 'items · by ';
const commands = [
  { name: 'sizewalk -i', needle: footer, argv: [process.execPath, sizewalk, '-i', tree] },
  ...others.map((dir, i) => ({ name: `with ${i + 1}`, needle: footer,
    argv: [process.execPath, path.resolve(dir, 'bin', 'sizewalk.js'), '-i', tree] })),
  // The end of gdu's footer, which it writes last.
  { name: 'gdu', needle: 'Sorting by: size desc', argv: ['gdu', tree] },
];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Warm the caches.
spawnSync(process.execPath, [sizewalk, '-s', tree]);
const seen = Object.fromEntries(commands.map((c) => [c.name, []]));
for (let round = 0; round < rounds; round += 1) {
  // Rotated each round.
  const order = commands.map((_, i) => commands[(i + round) % commands.length]);
  for (const c of order) seen[c.name].push(once(c.needle, c.argv));
}
console.log(`${tree}, ${rounds} rounds, ${process.execPath} ${process.version}, load average ` +
  `${os.loadavg().map((n) => n.toFixed(2)).join(' ')}, ${os.cpus().length} cores`);
others.forEach((dir, i) => console.log(`with ${i + 1}: ${path.resolve(dir)}`));
for (const c of commands) {
  const runs = seen[c.name];
  const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
  console.log(`${c.name.padEnd(12)} first screen ${(median(runs.map((r) => r.seconds)) * 1000).toFixed(0)} ms ` +
    `(best ${(Math.min(...runs.map((r) => r.seconds)) * 1000).toFixed(0)}), peak memory ` +
    `${mib(median(runs.map((r) => r.peak)))} MiB (most ${mib(Math.max(...runs.map((r) => r.peak)))})`);
}
