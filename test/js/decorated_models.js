'use strict';
// What the decorator, wrapper and middleware tests share: chat models over a fake
// OpenAI-compatible server, counted at the server.
const { addonPath } = require('./helpers');
const { startFakeVendor } = require('./fake_vendor');

const vornek = require(addonPath);

// One complete answer saying `text`.
const said = (text) => ({
  json: { model: 'm1', choices: [{ message: { role: 'assistant', content: text }, finish_reason: 'stop' }] },
});

// A streamed answer with one chunk per delta, ending `data: [DONE]`.
const streamed = (...deltas) => ({
  headers: [['content-type', 'text/event-stream']],
  sse: [
    ...deltas.map((d) => `data: ${JSON.stringify({ model: 'm1', choices: [{ index: 0, delta: { content: d } }] })}\n\n`),
    `data: ${JSON.stringify({ model: 'm1', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`,
    'data: [DONE]\n\n',
  ],
});

// A server and a `Model` over it; `name` tells servers apart in error texts.
async function modelAtServer(ctx, name = 'acme') {
  const vendor = await startFakeVendor(ctx);
  const model = vornek.Model.openaiCompat(name, {
    providerName: name, baseUrl: vendor.url, apiKey: 'sk-test-key', defaultModel: 'm1',
  });
  return { vendor, model };
}

const hi = () => [vornek.ChatMessage.user('hi')];

// The text of a completion, and of a stream's deltas.
async function completeText(model, messages = hi()) {
  return (await model.complete(messages)).content;
}
async function streamText(model, messages = hi()) {
  let text = '';
  const settled = await model.stream(messages, (chunk) => { text += chunk.delta ?? ''; });
  return { settled, text };
}

// Retries without waiting.
const quickRetry = { maxRetries: 2, initialDelayMs: 1, maxDelayMs: 1, jitter: false };

module.exports = { vornek, said, streamed, modelAtServer, hi, completeText, streamText, quickRetry };
