'use strict';
// What the wrapper and middleware tests share: `Model` objects over the test addon's scripted
// native models, whose calls are counted where the provider sees them.
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);

// One complete answer saying `text`.
const said = (text) => ({ response: { content: text, model: 'scripted' } });
// A provider failure: 503 is transient (retried, skipped by a fallback), 401 final.
const unavailable = (provider = 'acme') => ({
  error: { variant: 'ProviderHttp', provider, endpoint: `https://${provider}.test/chat/completions`, status: 503, body: '' },
});
const unauthorized = { error: { variant: 'Auth', message: 'bad key' } };

const hi = () => [t.ChatMessage.user('hi')];
// The number of calls the scripted provider behind `model` received.
const callsOf = (model) => t.scriptedRequests(model).length;

// The text of a completion, and of a stream's deltas with what its promise settled with.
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

module.exports = { t, said, unavailable, unauthorized, hi, callsOf, completeText, streamText, quickRetry };
