'use strict';
// ApiProtocol: its two statics, the configuration object read into the native form and written
// back by `config`, and the exported JsAuthMethod enumeration.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const { ApiProtocol, JsAuthMethod } = require(addonPath);

const REQUIRED = { providerName: 'local', baseUrl: 'http://127.0.0.1:1/v1', apiKey: 'k', defaultModel: 'm' };

test('custom has no configuration; openai gives back what it kept, as a fresh copy on every read', () => {
  const custom = ApiProtocol.custom();
  assert.equal(custom.kind, 'custom');
  assert.equal(custom.config, null);

  const openai = ApiProtocol.openai({ ...REQUIRED });
  assert.equal(openai.kind, 'openai');
  const first = openai.config;
  assert.deepEqual(Object.keys(first),
    ['providerName', 'baseUrl', 'apiKey', 'defaultModel', 'authMethod', 'supportsModelListing']);
  assert.deepEqual(first, { ...REQUIRED, authMethod: 'bearer', supportsModelListing: false });
  first.baseUrl = 'changed';
  const second = openai.config;
  assert.notEqual(second, first);
  assert.equal(second.baseUrl, REQUIRED.baseUrl);
});

test('config writes each auth method, the named header in place of authMethod, and the pairs', () => {
  const cases = [
    [{ authMethod: 'azure-api-key' }, { authMethod: 'azure-api-key' }],
    [{ authMethod: 'key-prefix' }, { authMethod: 'key-prefix' }],
    [{ authMethod: undefined }, { authMethod: 'bearer' }],
    [{ customHeaderName: 'x-key', authMethod: 'azure-api-key' }, { customHeaderName: 'x-key' }],
    [{ extraHeaders: [['a', '1'], ['b'], ['c', '3', 'x']], supportsModelListing: true },
      { authMethod: 'bearer', extraHeaders: [['a', '1'], ['c', '3']], supportsModelListing: true }],
    [{ extraHeaders: [], queryParams: [['q', 'v']] }, { authMethod: 'bearer', queryParams: [['q', 'v']] }],
  ];
  for (const [extra, expected] of cases) {
    const config = ApiProtocol.openai({ ...REQUIRED, ...extra }).config;
    assert.deepEqual(config, { ...REQUIRED, supportsModelListing: false, ...expected }, JSON.stringify(extra));
  }
});

test('a bad configuration object fails in the reader, naming the key', () => {
  const cases = [
    [{ ...REQUIRED, authMethod: 'Bearer' },
      'value `Bearer` does not match any variant of enum `JsAuthMethod` on JsOpenAiCompatConfig.authMethod'],
    [{ ...REQUIRED, authMethod: null }, /^Failed to convert napi value into enum `JsAuthMethod`\. .* on JsOpenAiCompatConfig\.authMethod$/],
    [{ baseUrl: 'x', apiKey: 'k', defaultModel: 'm' }, 'Missing field `providerName`'],
  ];
  for (const [config, message] of cases) {
    assert.throws(() => ApiProtocol.openai(config), { message }, JSON.stringify(config));
  }
  assert.throws(() => ApiProtocol.openai());
});

test('instances come only from the statics; the getters refuse another receiver', () => {
  assert.throws(() => new ApiProtocol(), { message: 'Class contains no `constructor`, can not new it!' });
  const kind = Object.getOwnPropertyDescriptor(ApiProtocol.prototype, 'kind').get;
  assert.throws(() => kind.call({}), {
    message: 'Failed to unwrap exclusive reference of `JsApiProtocol` type from napi value',
  });
  class Mine extends ApiProtocol {}
  assert.ok(Mine.custom() instanceof Mine);
  const protocol = ApiProtocol.custom();
  assert.equal(Reflect.set(protocol, 'kind', 'openai'), false);
  assert.equal(protocol.kind, 'custom');
});

test('JsAuthMethod is a read-only enumeration with its names in table order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(JsAuthMethod), ['Bearer', 'AzureApiKey', 'KeyPrefix']);
  assert.deepEqual(Object.keys(JsAuthMethod), []);
  assert.equal(JsAuthMethod.AzureApiKey, 'azure-api-key');
  assert.equal(Reflect.set(JsAuthMethod, 'KeyPrefix', 'other'), false);
  assert.equal(JsAuthMethod.KeyPrefix, 'key-prefix');
});
