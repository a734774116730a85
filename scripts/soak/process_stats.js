'use strict';
// What a soak run samples of a process every few seconds: its resident memory and its open
// file descriptors, read from /proc (Linux).
const fs = require('node:fs');

function processStats(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rssKb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
  return { rssMb: rssKb / 1024, fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// Prints one line of a sample table, and keeps the samples for the summary.
class SampleTable {
  constructor(columns) {
    this.columns = columns;
    this.rows = [];
    console.log(columns.map((c) => c.padStart(12)).join(''));
  }
  add(row) {
    this.rows.push(row);
    console.log(this.columns.map((c) => String(row[c]).padStart(12)).join(''));
  }
  // The first sample after warm-up and the last one, for the note's table.
  summary(warmup) {
    const first = this.rows.find((row) => row.seconds >= warmup) ?? this.rows[0];
    const last = this.rows[this.rows.length - 1];
    return { first, last };
  }
}

module.exports = { processStats, SampleTable };
