'use strict';
// Draws the benchmarks' figures (bench/results/*.json, written by
// folder_size_bench.js and run.js) as SVG charts in bench/charts/: for each
// tree a bar per tool, its median time as a multiple of a reference tool's
// on the same tree and in the same state (warm, or cold: page cache
// dropped), on a log scale; the machine and the date in the caption. Plain
// SVG written here, so nothing is installed for it.
// Usage: node bench/chart.js (after the benchmarks; a results file that is
// missing is passed over with a line).
const fs = require('node:fs');
const path = require('node:path');
const { resultsDir } = require('./common');

const chartsDir = path.join(__dirname, 'charts');

const trees = {
  tree: '300,000 files, 4-7 levels, links',
  wide: '200,000 files in one directory',
  'deep-short': 'chain of 2,000 directories',
  'deep-long': '2,000 directories, paths past PATH_MAX',
  'deep-sides': '2,000 levels, three more directories each',
};

// Each chart: its results file, the tools drawn (label, key in the file,
// whether it is sizewalk's), the reference tool and the states drawn.
const charts = [
  {
    results: 'folder_size',
    out: 'folder_size.svg',
    title: 'One folder: sizewalk against gdu, du, the floor walker and a plain fs.promises walk',
    reference: 'folderSize',
    states: [['warm', 'warm_ms', 'warm cache'], ['cold', 'cold_ms', 'page cache dropped before each run']],
    tools: (commands) => [
      ['folderSize', Object.keys(commands).find((name) => name.startsWith('folderSize all')), true],
      ['getFolderSize', 'getFolderSize', true],
      ['floor walker (C, one thread)', 'floor walker', false],
      ['gdu', 'gdu', false],
      ['du -sbl', 'du -sbl', false],
      ['fs.promises walk', 'fs.promises walk', false],
    ],
  },
  {
    results: 'sequential',
    out: 'sequential.svg',
    title: 'One walk on one thread: get_folder_size (native) against du, find and the floor walker',
    reference: 'floor walker',
    states: [['warm', 'warm_ms', 'warm cache']],
    tools: () => [
      ['get_folder_size', 'get_folder_size', true],
      ['floor walker', 'floor walker', false],
      ['du -sbl', 'du -sbl', false],
      ['find -printf', 'find -printf', false],
    ],
  },
];

const escape = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function ratioText(ratio) {
  if (ratio >= 100) return `${ratio.toFixed(0)}x`;
  if (ratio >= 10) return `${ratio.toFixed(1)}x`;
  return `${ratio.toFixed(2)}x`;
}

function msText(ms) {
  return ms >= 10_000 ? `${(ms / 1000).toFixed(1)} s` : `${ms >= 100 ? ms.toFixed(0) : ms.toFixed(1)} ms`;
}

function render(chart, results) {
  const fixtures = Object.keys(results.fixtures);
  // Rows: per state, per tree, per tool that has a figure.
  const panels = chart.states.map(([state, key, note]) => ({
    state, note,
    groups: fixtures.map((fixture) => {
      const commands = results.fixtures[fixture].commands;
      const tools = chart.tools(commands).filter(([, name]) => name && commands[name]?.[key] != null);
      const reference = tools.find(([label]) => label.startsWith(chart.reference));
      const base = reference ? commands[reference[1]][key] : null;
      return {
        fixture,
        rows: base === null ? [] : tools.map(([label, name, ours]) =>
          ({ label, ours, ms: commands[name][key], ratio: commands[name][key] / base })),
      };
    }).filter((group) => group.rows.length > 0),
  })).filter((panel) => panel.groups.length > 0);
  if (panels.length === 0) return null;

  const ratios = panels.flatMap((p) => p.groups.flatMap((g) => g.rows.map((r) => r.ratio)));
  // The axis: from a little below the fastest (or 1x) to past the slowest.
  const lowLog = Math.log10(Math.min(...ratios, 1)) - 0.3;
  const highLog = Math.log10(Math.max(...ratios)) + 0.2;
  const width = 980;
  const labelWidth = 230;
  const plotLeft = labelWidth + 20;
  const plotWidth = 560;
  const rowHeight = 18;
  const x = (ratio) => plotLeft + ((Math.log10(ratio) - lowLog) / (highLog - lowLog)) * plotWidth;
  const parts = [];
  let y = 40;
  parts.push(`<text x="20" y="26" class="title">${escape(chart.title)}</text>`);
  y += 8;
  parts.push(`<text x="20" y="${y + 4}" class="note">Median time as a multiple of ${escape(chart.reference)}'s on the same tree ` +
    '(1x = as fast; lower is faster; log scale).</text>');
  y += 22;
  const ticks = [];
  for (let e = Math.floor(lowLog); e <= Math.ceil(highLog); e += 1) {
    for (const m of [1, 2, 5]) {
      const t = m * 10 ** e;
      if (Math.log10(t) >= lowLog && Math.log10(t) <= highLog) ticks.push(t);
    }
  }
  for (const panel of panels) {
    parts.push(`<text x="20" y="${y + 14}" class="panel">${escape(panel.state)}: ${escape(panel.note)}</text>`);
    y += 26;
    const top = y;
    for (const group of panel.groups) {
      parts.push(`<text x="20" y="${y + 13}" class="tree">${escape(trees[group.fixture] ?? group.fixture)} ` +
        `(${escape(group.fixture)})</text>`);
      y += rowHeight + 2;
      for (const row of group.rows) {
        const end = x(row.ratio);
        const start = plotLeft;
        parts.push(`<text x="${plotLeft - 8}" y="${y + 13}" class="label" text-anchor="end">${escape(row.label)}</text>`);
        parts.push(`<rect x="${start.toFixed(1)}" y="${y + 2}" width="${Math.max(1, end - start).toFixed(1)}" ` +
          `height="${rowHeight - 5}" class="${row.ours ? 'ours' : 'peer'}"/>`);
        parts.push(`<text x="${(end + 6).toFixed(1)}" y="${y + 13}" class="value">${ratioText(row.ratio)}` +
          ` (${escape(msText(row.ms))})</text>`);
        y += rowHeight;
      }
      y += 8;
    }
    for (const t of ticks) {
      const tx = x(t).toFixed(1);
      parts.push(`<line x1="${tx}" y1="${top}" x2="${tx}" y2="${y - 4}" class="${t === 1 ? 'one' : 'grid'}"/>`);
      parts.push(`<text x="${tx}" y="${y + 8}" class="tick" text-anchor="middle">${t < 1 ? t : t.toLocaleString('en')}x</text>`);
    }
    y += 26;
  }
  const m = results.machine;
  const rounds = results.warm_rounds !== undefined
    ? `warm: median of ${results.warm_rounds} rounds, cold: ${results.cold_rounds}; the fs.promises walk one round each`
    : `hyperfine, ${results.rounds} rounds of ${results.runs} runs`;
  const caption = [
    `Measured ${m.date.slice(0, 10)} with bench/${chart.results === 'sequential' ? 'run' : 'folder_size_bench'}.js (${rounds}); drawn by bench/chart.js.`,
    `${m.cpu}, ${m.cores} logical processors, ${m.memory_gib} GiB, ${m.kernel}, ${m.file_system}, Node ${m.node}; ` +
      `load average ${m.load_average.join(' ')} at the start (a shared machine).`,
  ];
  for (const line of caption) {
    parts.push(`<text x="20" y="${y}" class="caption">${escape(line)}</text>`);
    y += 16;
  }
  const height = y + 6;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" ` +
    'font-family="DejaVu Sans, Helvetica, Arial, sans-serif">\n' +
    '<style>.title{font-size:16px;font-weight:bold}.note,.caption{font-size:12px;fill:#444}' +
    '.panel{font-size:14px;font-weight:bold}.tree{font-size:13px;font-weight:bold;fill:#222}' +
    '.label,.value{font-size:12px}.tick{font-size:11px;fill:#555}.ours{fill:#d9622b}.peer{fill:#5b7fa6}' +
    '.grid{stroke:#ddd;stroke-width:1}.one{stroke:#888;stroke-width:1;stroke-dasharray:3 3}</style>\n' +
    `<rect width="${width}" height="${height}" fill="#fff"/>\n${parts.join('\n')}\n</svg>\n`;
}

fs.mkdirSync(chartsDir, { recursive: true });
for (const chart of charts) {
  const file = path.join(resultsDir, `${chart.results}.json`);
  if (!fs.existsSync(file)) {
    console.log(`chart: no ${path.relative(process.cwd(), file)}; ${chart.out} not drawn`);
    continue;
  }
  const svg = render(chart, JSON.parse(fs.readFileSync(file, 'utf8')));
  if (svg === null) {
    console.log(`chart: ${chart.results}.json has no figure to draw`);
    continue;
  }
  fs.writeFileSync(path.join(chartsDir, chart.out), svg);
  console.log(`chart: bench/charts/${chart.out}`);
}
