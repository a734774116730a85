'use strict';
// A first workflow. Four JavaScript steps pass events along and share what they learn through
// the run's state (ctx.state). The first run streams its events to a callback as they happen;
// the second one stops to ask who is asking, and the program answers. Then a pipeline runs small
// workflows as its stages, one of them three at once, keeps a snapshot after each stage in a
// file, and resumes from one of those files.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vornek = require('..');

const { Workflow, Stage, ParallelStage, PipelineBuilder, PipelineSnapshot } = vornek;
const START = 'vornek::StartEvent';
const STOP = 'vornek::StopEvent';

function textStats() {
  const wf = new Workflow('text-stats');

  // The run's input arrives as the start event: {text, ask}.
  wf.addStep('split', [START], async (event, ctx) => {
    const words = event.text.split(/\s+/).filter(Boolean);
    await ctx.state.set('words', words.length);
    await ctx.state.set('ask', Boolean(event.ask));
    await ctx.writeEventToStream({ type: 'note', text: `split the text into ${words.length} words` });
    return { type: 'words', words };
  });

  wf.addStep('measure', ['words'], async (event, ctx) => {
    const letters = event.words.reduce((sum, word) => sum + word.length, 0);
    const longest = event.words.reduce((a, b) => (b.length > a.length ? b : a), '');
    await ctx.state.set('letters', letters);
    await ctx.state.set('longest', longest);
    await ctx.writeEventToStream({ type: 'note', text: `counted ${letters} letters; longest word "${longest}"` });
    return { type: 'measured' };
  });

  // Either asks for a name (the run pauses until the answer comes) or goes on at once.
  wf.addStep('who', ['measured'], async (_event, ctx) => {
    if (!(await ctx.state.get('ask'))) return { type: 'named', name: 'a friend' };
    await ctx.writeEventToStream({ type: 'question', prompt: 'Who is asking?' });
    return { type: 'vornek::InputRequestEvent', request_id: 'name', prompt: 'Who is asking?', metadata: {} };
  });
  wf.addStep('answer', ['vornek::InputResponseEvent'], async (event) => ({ type: 'named', name: event.response }));

  wf.addStep('report', ['named'], async (event, ctx) => ({
    type: STOP,
    result: {
      for: event.name,
      words: await ctx.state.get('words'),
      letters: await ctx.state.get('letters'),
      longest: await ctx.state.get('longest'),
    },
  }));
  return wf;
}

// Prints the events a step wrote to the stream (the engine's own step records are left out).
function printNote(event) {
  if (event.type === 'note') console.log(`  [stream] ${event.text}`);
  if (event.type === 'question') console.log(`  [stream] the run asks: ${event.prompt}`);
}

async function main() {
  console.log(`vornek ${vornek.version()}`);
  const wf = textStats();
  const text = 'Workflows route events between steps, and every step is a plain function';

  console.log('\n1. a streamed run');
  const streamed = await wf.runStreaming({ text, ask: false }, printNote);
  console.log('  result:', JSON.stringify(streamed.data));

  console.log('\n2. a run that pauses for input');
  const handler = await wf.runWithHandler({ text, ask: true });
  // The engine records every event it takes on the stream. Once it has taken the input request
  // the run waits for the answer. (Event callbacks do not keep Node running by themselves; the
  // timer does, until the run waits.)
  const waiting = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the run asked nothing within 10 s')), 10000);
    handler.streamEvents((event) => {
      printNote(event);
      if (event.type === 'vornek::lifecycle' && event.kind === 'event_routed' &&
          event.event_type === 'vornek::InputRequestEvent') {
        clearTimeout(timer);
        resolve();
      }
    }).catch(reject);
  });
  // Answer first: result() takes the handler, after which it can no longer send anything.
  await waiting;
  console.log('  answering: "the quickstart"');
  await handler.respondToInput('name', 'the quickstart');
  const answered = await handler.result();
  console.log('  result:', JSON.stringify(answered.data));
  console.log(`  tokens used: ${answered.usageTotal.totalTokens}, cost: $${answered.costTotalUsd}`);

  await pipelineRuns(text);
}

// A workflow of one step: it takes the stage's input (the previous stage's output) and ends its
// run with what `compute` makes of it. `ran` counts the runs of each stage.
const ran = {};
function stageWorkflow(name, compute) {
  const wf = new Workflow(name);
  wf.addStep(name, [START], async (input) => {
    ran[name] = (ran[name] ?? 0) + 1;
    return { type: STOP, result: compute(input) };
  });
  return wf;
}

// split -> measure (three workflows at once) -> report. A stage starts from the latest output; a
// parallel stage's output holds each branch's output under the branch's name.
function textPipeline(onSnapshot) {
  const builder = new PipelineBuilder('text-report')
    .stage(new Stage('split', stageWorkflow('split', ({ text }) => ({ words: text.split(/\s+/).filter(Boolean) }))))
    .parallel(new ParallelStage('measure', [
      new Stage('count', stageWorkflow('count', ({ words }) => words.length)),
      new Stage('letters', stageWorkflow('letters', ({ words }) => words.join('').length)),
      new Stage('longest', stageWorkflow('longest', ({ words }) => words.reduce((a, b) => (b.length > a.length ? b : a)))),
    ]))
    .stage(new Stage('report', stageWorkflow('report', ({ count, letters, longest }) =>
      `${count} words, ${letters} letters, the longest is "${longest}"`)))
    .totalTimeout(30);
  if (onSnapshot) builder.onPersistJson(onSnapshot);
  return builder.build();
}

async function pipelineRuns(text) {
  console.log('\n3. a pipeline of workflows');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-quickstart-'));
  try {
    // After each stage the hook gets the run's snapshot as JSON text; the next stage starts once
    // the returned promise has settled.
    const saved = [];
    const result = await textPipeline(async (json) => {
      const file = path.join(dir, `after-stage-${JSON.parse(json).current_stage_index}.json`);
      await fs.promises.writeFile(file, json);
      saved.push(path.basename(file));
    }).run({ text });
    for (const stage of result.stageResults) {
      console.log(`  stage ${stage.name}: ${JSON.stringify(stage.output)} (${stage.durationMs} ms)`);
    }
    console.log(`  snapshots written to ${dir}: ${saved.join(', ')}`);

    // Back to the moment after the parallel stage: only the report runs again, in the same run.
    const before = ran.report;
    const snapshot = PipelineSnapshot.fromJson(fs.readFileSync(path.join(dir, 'after-stage-2.json'), 'utf8'));
    const handler = await textPipeline().resume(snapshot);
    const resumed = await handler.result();
    console.log(`  resumed run ${resumed.runId === result.runId ? 'keeps its id' : 'has a new id'}; ` +
      `stages run again: ${ran.report - before === 1 && ran.split === 1 ? 'report only' : 'more than the report'}`);
    console.log(`  result: ${JSON.stringify(resumed.finalOutput)}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
