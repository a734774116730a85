'use strict';
// Control-plane and model-cache errors as JavaScript sees them: a plain Error with code
// "GenericFailure" whose message starts with the variant's tag in brackets, and nothing else on it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);

// By variant index: the tag and the text after it.
const controlPlaneVariants = [
  ['ControlPlaneEncodeError', 'compact encoding failed: Hit the end of buffer, expected more data'],
  ['ControlPlaneJsonError', 'json encoding failed: expected value at line 1 column 2'],
  ['ControlPlaneTransportError', 'gRPC transport error: connect: refused'],
  ['ControlPlaneEnvelopeVersionError', 'envelope version 4 is newer than supported 3'],
  ['ControlPlaneTlsError', 'TLS configuration error: bad pem'],
  ['ControlPlaneUnauthenticatedError', 'unauthenticated: '],
  ['ControlPlaneNoMatchingWorkerError', 'no worker matches capability `gpu` (required tags: ["a", "b"])'],
  ['ControlPlaneMissingVramHintError',
    'VramBudget worker requires a `resource_hint.vram_mb` estimate on every assignment'],
  ['ControlPlaneUnknownRunError', 'unknown run id `00010203-0405-0607-0809-0a0b0c0d0e0f`'],
  ['ControlPlaneUnknownWorkerError', 'unknown worker `w1`'],
  ['ControlPlaneWorkflowError', 'workflow error: context error: [inner] broke'],
  ['ControlPlaneRpcError', 'model rpc error (code 14): down'],
];
const cacheVariants = [
  ['DownloadError', 'failed to download model: HTTP status 404'],
  ['CacheDirError', 'cache directory error: no home directory'],
  ['IoError', 'IO error: No such file or directory (os error 2)'],
  ['UnsupportedError', 'model cache operation not supported on this target: wasm'],
];

test('each variant of both error types becomes a plain Error tagged by its index', () => {
  const rows = [
    ...controlPlaneVariants.map(([tag, text], index) => [tag, text, () => t.controlPlaneError(index)]),
    ...cacheVariants.map(([tag, text], index) => [tag, text, () => t.cacheError(index)]),
  ];
  for (const [tag, text, make] of rows) {
    const e = make();
    assert.ok(e instanceof Error, tag);
    assert.equal(Object.getPrototypeOf(e), Error.prototype, tag);
    assert.ok(!(e instanceof t.VornekError), tag);
    assert.equal(e.message, `[${tag}] ${text}`);
    assert.equal(e.code, 'GenericFailure');
    assert.equal('cause' in e, false, tag);
    assert.deepEqual(Object.keys(e).filter((k) => k !== 'code'), [], tag);
  }
});
