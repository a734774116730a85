'use strict';
// The fake control plane's side of a worker under load whose stream is cut: a fixed number of
// runs, at most `window` of them assigned and unanswered at a time, each answered run checked
// against what it was given. A cut ends the current session (the caller says how); the runs that
// were unanswered on it are assigned again, attempt + 1, on the worker's next session. Once every
// run has its result the session gets a drain.
//
// What the ledger counts as faults: a result for a run that already has one (delivered twice), a
// result for an attempt the session was not given (from an earlier session, or never sent), a
// result that is not the one asked for. A result that the worker sent after its session was cut
// never reaches the fake, so it is neither lost nor counted: that run is simply run again.
const { frames } = require('./fake_control_plane');

const runIdOf = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, '0')}`;
const indexOf = (runId) => parseInt(runId.slice(24), 16);

// Whether a result's output is the worker's answer for this run and attempt.
function answers(outputJson, i, attempt) {
  const out = JSON.parse(outputJson);
  return out.i === i && out.attempt === attempt && Object.keys(out).length === 2;
}

class AssignmentLedger {
  constructor({ runs, window = 32 }) {
    this.runs = runs;
    this.window = window;
    this.next = 0;          // the next run never assigned
    this.again = [];        // runs cut off unanswered, to be assigned again
    this.attempt = new Map();  // run index -> the attempt last assigned
    this.done = new Set();
    this.counts = { sessions: 0, cuts: 0, reassigned: 0, duplicates: 0, stale: 0, wrong: 0, failed: 0 };
    this.current = undefined;
    this.finished = new Promise((resolve) => { this.resolveFinished = resolve; });
  }

  get completed() { return this.done.size; }

  // The fake control plane's WorkerSession script.
  session = (session) => {
    this.counts.sessions++;
    // A worker's new session replaces its old one, which may still look open here when the
    // worker gave up on a connection that the fake has not seen fail (a partitioned link).
    if (this.current) this.cutOff(this.current);
    const state = { session, open: new Map(), cut: false };  // open: run index -> attempt
    this.current = state;
    session.welcome();
    session.call.on('data', (message) => {
      if (state.cut) return;
      if (message[0] === 0) this.fill(state);
      else if (message[0] === 2) this.answered(state, session.frames[session.frames.length - 1]);
    });
    const gone = () => this.cutOff(state);
    session.call.on('end', gone);
    session.call.on('cancelled', gone);
  };

  fill(state) {
    while (state.open.size < this.window) {
      const index = this.again.length ? this.again.shift() : this.next < this.runs ? this.next++ : undefined;
      if (index === undefined) return;
      const attempt = (this.attempt.get(index) ?? 0) + 1;
      this.attempt.set(index, attempt);
      state.open.set(index, attempt);
      state.session.send(frames.assignment({ runId: runIdOf(index), workflowName: 'soak', attempt,
        input: JSON.stringify({ i: index }) }));
    }
  }

  answered(state, result) {
    const index = indexOf(result.runId);
    const attempt = state.open.get(index);
    if (this.done.has(index)) this.counts.duplicates++;
    else if (attempt === undefined) this.counts.stale++;
    else if (result.outcome !== 'Completed') this.counts.failed++;
    else if (!answers(result.outputJson, index, attempt)) this.counts.wrong++;
    else this.done.add(index);
    state.open.delete(index);
    if (!this.done.has(index) && attempt !== undefined) this.again.push(index);
    if (this.done.size === this.runs) {
      state.session.send(frames.drain(false));
      this.resolveFinished();
    } else {
      this.fill(state);
    }
  }

  // Ends the current session with `how(session)`; its unanswered runs are assigned again.
  cut(how) {
    const state = this.current;
    if (!state || state.cut || this.done.size === this.runs) return false;
    this.counts.cuts++;
    this.cutOff(state);
    how(state.session);
    return true;
  }

  cutOff(state) {
    if (state.cut) return;
    state.cut = true;
    this.counts.reassigned += state.open.size;
    this.again.push(...state.open.keys());
    state.open.clear();
  }
}

// The ways a soak cuts a session from the control plane's side, taken in turn: it ends the call
// with a status, or ends it cleanly. (A soak also restarts the whole server, which resets the
// connection, and in network namespaces partitions the link.)
const CUTS = [
  ['unavailable', (session) => session.fail({ code: 14, details: 'control plane going away' })],
  ['ended', (session) => session.end()],
];

// The worker's handler in the child process: answers its run's index and attempt after up to
// `delayMs` (random), so that runs finish out of order.
const workerScript = (addonPath, delayMs) => `
  const vornek = require(${JSON.stringify(addonPath)});
  const [endpoint] = process.argv.slice(1);
  const worker = vornek.ControlPlaneWorker.connect(new vornek.ControlPlaneWorkerConfig(endpoint, 'soak'));
  worker.run(async (assignment) => {
    const { i } = JSON.parse(assignment.inputJson);
    const wait = Math.floor(Math.random() * ${delayMs + 1});
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    return { i, attempt: assignment.attempt };
  }).then(() => console.log('run resolved'), (error) => console.log('run rejected', error.message));
`;

module.exports = { AssignmentLedger, CUTS, workerScript, runIdOf };
