'use strict';
// An OpenAI-compatible embeddings service on 127.0.0.1 whose vector depends only on the text:
// equal texts give equal vectors (and fingerprints), different texts different ones. Reached
// through EmbeddingModel.cohere({ apiKey, baseUrl, model }).
const { startFakeVendor } = require('./fake_vendor');

const DIMENSIONS = 128;

function textVector(text) {
  let seed = 7;
  for (const ch of text) seed = (seed * 31 + ch.codePointAt(0)) % 1000003;
  return Array.from({ length: DIMENSIONS }, (_, i) => Math.sin((i + 1) * (seed % 977 + 1) + seed));
}

async function startTextEmbeddings(ctx, addon) {
  const vendor = await startFakeVendor(ctx, {
    respond: (request) => {
      const { input } = JSON.parse(request.body.toString('utf8'));
      return { json: { object: 'list', model: 'fake', data: input.map((text, index) => ({ object: 'embedding', index, embedding: textVector(text) })) } };
    },
  });
  return { vendor, model: addon.EmbeddingModel.cohere({ apiKey: 'k', baseUrl: vendor.url, model: 'fake' }) };
}

module.exports = { startTextEmbeddings, textVector };
