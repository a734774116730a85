'use strict';
// The pricing functions over the process-wide price registry: look-up, registration, the
// per-second and per-image costs, and refreshes from a pricing service (a node:http server on
// 127.0.0.1 here).
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const {
  lookupPricing, registerPricing, computeAudioCost, computeVideoCost, computeImageCost, refreshDefault,
  refreshPricing, refreshDefaultWithUrl, fetchOneDefault, fetchOneDefaultWithUrlBase, DEFAULT_PRICING_URL,
  DEFAULT_MODEL_PRICING_URL_BASE,
} = t;

function fails(fn, code, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

// A pricing service: `answer(req)` gives [status, body] for each request; every requested path
// is recorded.
async function pricingServer(answer) {
  const paths = [];
  const server = http.createServer((req, res) => {
    paths.push(req.url);
    const [status, body] = answer(req);
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, paths, close: () => new Promise((resolve) => server.close(resolve)) };
}

const keys = (value) => Object.keys(value);

test('look-up answers null, the built-in prices, or what was registered under the normalised name', () => {
  assert.equal(lookupPricing('no-such-model-anywhere'), null);
  const builtin = lookupPricing('gpt-4o');
  assert.deepEqual(builtin, { inputPerMillion: 2.5, outputPerMillion: 10 });
  assert.deepEqual(keys(builtin), ['inputPerMillion', 'outputPerMillion']);

  assert.equal(registerPricing('Vendor/MODEL-X-20250101', { inputPerMillion: 1, outputPerMillion: 2, perImage: 0.04 }),
    undefined);
  const found = lookupPricing('model-x');
  assert.deepEqual(found, { inputPerMillion: 1, outputPerMillion: 2, perImage: 0.04 });
  assert.deepEqual(keys(found), ['inputPerMillion', 'outputPerMillion', 'perImage']);
  // Each look-up is a new object.
  found.inputPerMillion = 99;
  assert.equal(lookupPricing('model-x').inputPerMillion, 1);

  // A later registration of the same key replaces the entry; values are not validated.
  registerPricing('model-x', { inputPerMillion: -1, outputPerMillion: Infinity, perSecond: 0 });
  assert.deepEqual(lookupPricing('MODEL-X'), { inputPerMillion: -1, outputPerMillion: Infinity, perSecond: 0 });
});

test('registration needs both token prices and fails on a price that is not a number', () => {
  registerPricing('half-priced', { inputPerMillion: 3, outputPerMillion: 4 });
  const rows = [
    [{ inputPerMillion: 7 }],
    [{ outputPerMillion: 7, perImage: 1 }],
    [{ inputPerMillion: undefined, outputPerMillion: 7 }],
    [{}],
  ];
  for (const [pricing] of rows) {
    assert.equal(registerPricing('half-priced', pricing), undefined);
    assert.deepEqual(lookupPricing('half-priced'), { inputPerMillion: 3, outputPerMillion: 4 }, JSON.stringify(pricing));
  }
  const convert = (desc) => `Failed to convert napi value ${desc} into rust type \`f64\``;
  const failures = [
    [{ inputPerMillion: 1, outputPerMillion: 2, perImage: null }, 'NumberExpected', `${convert('Null')} on JsModelPricing.perImage`],
    [{ inputPerMillion: '1', outputPerMillion: 2 }, 'NumberExpected', `${convert('String')} on JsModelPricing.inputPerMillion`],
    [{ inputPerMillion: 1, outputPerMillion: 2, perSecond: true }, 'NumberExpected',
      `${convert('Boolean')} on JsModelPricing.perSecond`],
  ];
  for (const [pricing, code, message] of failures) {
    fails(() => registerPricing('half-priced', pricing), code, message);
    assert.deepEqual(lookupPricing('half-priced'), { inputPerMillion: 3, outputPerMillion: 4 });
  }
  fails(() => registerPricing(5, { inputPerMillion: 1, outputPerMillion: 2 }), 'StringExpected',
    'Failed to convert JavaScript value `Number 5 ` into rust type `String`');
});

test('audio, video and image costs use their own rates only', () => {
  registerPricing('media-model', { inputPerMillion: 1, outputPerMillion: 2, perSecond: 0.5 });
  registerPricing('image-model', { inputPerMillion: 1, outputPerMillion: 2, perImage: 0.25 });
  const rows = [
    [computeAudioCost, 'media-model', 3, 1.5],
    [computeVideoCost, 'media-model', 3, 1.5],
    [computeAudioCost, 'media-model', -2, -1],
    [computeAudioCost, 'media-model', 0.1, 0.1 * 0.5],
    [computeImageCost, 'media-model', 3, null],
    [computeImageCost, 'image-model', 3, 0.75],
    [computeImageCost, 'image-model', 0, 0],
    [computeAudioCost, 'image-model', 3, null],
    [computeVideoCost, 'gpt-4o', 3, null],
    [computeImageCost, 'unknown-model-here', 1, null],
  ];
  for (const [fn, model, quantity, expected] of rows) {
    assert.equal(fn(model, quantity), expected, `${fn.name}(${model}, ${quantity})`);
  }
  fails(() => computeAudioCost('media-model'), 'NumberExpected',
    'Failed to convert napi value Undefined into rust type `f64`');
  fails(() => computeImageCost('image-model', '2'), 'NumberExpected',
    'Failed to convert napi value String into rust type `u32`');
});

test('each function carries its export name; audio and video have a function each', () => {
  const names = ['lookupPricing', 'refreshDefault', 'refreshPricing', 'registerPricing', 'fetchOneDefault',
    'computeAudioCost', 'computeImageCost', 'computeVideoCost', 'refreshDefaultWithUrl', 'fetchOneDefaultWithUrlBase'];
  for (const name of names) assert.equal(t[name].name, name);
  assert.notEqual(computeAudioCost, computeVideoCost);
});

test('the two addresses are strings of the pricing service', () => {
  assert.equal(DEFAULT_PRICING_URL, 'https://pricing.vornek.invalid/api/pricing.json');
  assert.equal(DEFAULT_MODEL_PRICING_URL_BASE, 'https://pricing.vornek.invalid/api/pricing/model/');
});

test('a refresh registers the document and resolves with its count', async () => {
  let status = 200;
  const service = await pricingServer((req) => {
    if (req.url === '/empty.json') return [200, { models: {} }];
    if (req.url === '/broken.json') return [200, '{"models": {"a": {"input_per_million": 1}}}'];
    return [status, {
      models: {
        'refresh-a': { input_per_million: 1, output_per_million: 2 },
        'Prefix/Refresh-B': { input_per_million: 3, output_per_million: 4, per_image: 5, per_second: 6 },
      },
    }];
  });
  try {
    const url = `${service.base}/api/pricing.json`;
    assert.equal(await refreshPricing(url), 2);
    assert.deepEqual(lookupPricing('refresh-a'), { inputPerMillion: 1, outputPerMillion: 2 });
    assert.deepEqual(lookupPricing('refresh-b'), { inputPerMillion: 3, outputPerMillion: 4, perImage: 5, perSecond: 6 });
    assert.equal(await refreshDefaultWithUrl(url), 2);
    assert.equal(await refreshPricing(`${service.base}/empty.json`), 0);

    status = 500;
    await assert.rejects(refreshPricing(url), (error) => {
      assert.equal(error.message, `completion error: invalid response: pricing fetch from ${url} returned HTTP 500`);
      assert.equal(error.code, 'GenericFailure');
      assert.equal(error.constructor, Error);
      return true;
    });
    await assert.rejects(refreshPricing(`${service.base}/broken.json`), (error) => {
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, / at line 1 column \d+$/);
      return true;
    });
    // Earlier entries stay.
    assert.deepEqual(lookupPricing('refresh-a'), { inputPerMillion: 1, outputPerMillion: 2 });
    assert.deepEqual(service.paths, ['/api/pricing.json', '/api/pricing.json', '/empty.json', '/api/pricing.json',
      '/broken.json']);
  } finally {
    await service.close();
  }
});

test('a fetch function with a wrong argument throws at once and makes no promise', () => {
  const string = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
  const rows = [
    [() => refreshPricing(5), string('Number 5 ')],
    [() => refreshDefaultWithUrl(), string('Undefined')],
    [() => refreshDefaultWithUrl(null), string('Null')],
    [() => fetchOneDefault(), string('Undefined')],
    [() => fetchOneDefaultWithUrlBase('http://127.0.0.1:1/'), string('Undefined')],
    [() => fetchOneDefaultWithUrlBase(1, 'm'), string('Number 1 ')],
  ];
  for (const [call, message] of rows) fails(call, 'StringExpected', message);
});

test('one model is fetched from the base followed by its identifier', async () => {
  const service = await pricingServer((req) => {
    if (req.url.endsWith('/gone')) return [404, { error: 'unknown' }];
    if (req.url.endsWith('/fails')) return [503, ''];
    return [200, { input_per_million: 0.5, output_per_million: 1.5, per_second: 0.01 }];
  });
  try {
    const base = `${service.base}/api/pricing/model/`;
    assert.deepEqual(await fetchOneDefaultWithUrlBase(base, 'Org/Fetched-M'),
      { inputPerMillion: 0.5, outputPerMillion: 1.5, perSecond: 0.01 });
    assert.deepEqual(lookupPricing('fetched-m'), { inputPerMillion: 0.5, outputPerMillion: 1.5, perSecond: 0.01 });
    // No separator is added: the identifier runs into a base without a trailing slash.
    await fetchOneDefaultWithUrlBase(`${service.base}/x`, 'm');
    assert.equal(await fetchOneDefaultWithUrlBase(base, 'gone'), null);
    assert.equal(lookupPricing('gone'), null);
    await assert.rejects(fetchOneDefaultWithUrlBase(base, 'fails'), {
      message: `completion error: invalid response: pricing fetch from ${base}fails returned HTTP 503`,
      code: 'GenericFailure',
    });
    assert.deepEqual(service.paths, ['/api/pricing/model/Org/Fetched-M', '/xm', '/api/pricing/model/gone',
      '/api/pricing/model/fails']);
  } finally {
    await service.close();
  }
});

// The default addresses are never resolved here: a child process sends its requests through a
// local proxy, which sees which host they were for and refuses them.
test('the default functions go to the service of the default addresses', async () => {
  const targets = [];
  const proxy = http.createServer((req, res) => res.writeHead(400).end());
  proxy.on('connect', (req, socket) => {
    targets.push(req.url);
    socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const script = `
    const t = require(${JSON.stringify(testAddonPath)});
    const settle = (p) => p.then((v) => 'resolved ' + v, (e) => 'rejected ' + e.code);
    (async () => {
      const outcomes = [await settle(t.refreshDefault()), await settle(t.refreshPricing()),
        await settle(t.refreshPricing(null)), await settle(t.fetchOneDefault('m'))];
      console.log(JSON.stringify(outcomes));
    })();`;
  const env = { ...process.env, https_proxy: `http://127.0.0.1:${proxy.address().port}` };
  for (const name of ['HTTPS_PROXY', 'ALL_PROXY', 'all_proxy', 'NO_PROXY', 'no_proxy']) delete env[name];
  try {
    const stdout = await new Promise((resolve, reject) => {
      execFile(process.execPath, ['-r', path.join(__dirname, 'helpers.js'), '-e', script], { env, timeout: 30000 },
        (error, out) => (error ? reject(error) : resolve(out)));
    });
    assert.deepEqual(JSON.parse(stdout), Array(4).fill('rejected GenericFailure'));
    assert.deepEqual(targets, Array(4).fill('pricing.vornek.invalid:443'));
  } finally {
    await new Promise((resolve) => proxy.close(resolve));
  }
});
