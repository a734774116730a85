'use strict';
// A first workflow. Four JavaScript steps pass events along and share what they learn through
// the run's state (ctx.state). The first run streams its events to a callback as they happen;
// the second one stops to ask who is asking, and the program answers.
const vornek = require('..');

const { Workflow } = vornek;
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
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
