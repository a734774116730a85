'use strict';
// Logging: the VORNEK_LOG filter and the console line format, seen from a fresh process each.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { testAddonPath } = require('./helpers');

function logLines(env) {
  const childEnv = { ...process.env, ...env };
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete childEnv[key];
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(testAddonPath)}).logEvents()`], {
    env: childEnv,
    encoding: 'utf8',
    timeout: 20000,
  });
  assert.equal(result.status, 0, result.stderr);
  return result.stderr.split('\n').filter(Boolean);
}

const timeStamp = String.raw`\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z`;

test('with VORNEK_LOG=debug an engine event prints one line: time, level, span context, target', () => {
  const lines = logLines({ VORNEK_LOG: 'debug', NO_COLOR: '1' });
  assert.ok(lines.some((l) => new RegExp(`^${timeStamp} DEBUG vornek::runtime: task runtime started workers=\\d+$`).test(l)),
    lines.join('\n'));
  const debug = lines.find((l) => l.includes('debug event'));
  assert.match(debug, new RegExp(`^${timeStamp} DEBUG test\\.span\\{n=1\\}: vornek::test: debug event answer=42$`));
  assert.match(lines.find((l) => l.includes('warn event')), new RegExp(`^${timeStamp}  WARN test\\.span`));
  assert.equal(lines.filter((l) => l.includes('trace event')).length, 0);
});

test('unset, unparsable and empty filters', () => {
  const messages = (env) => logLines({ NO_COLOR: '1', ...env }).map((l) => l.replace(/^.*vornek::\w+: /, ''));
  const warnOnly = ['error event k="v"', 'warn event'];
  assert.deepEqual(messages({ VORNEK_LOG: undefined }), warnOnly);
  assert.deepEqual(messages({ VORNEK_LOG: 'verbose' }), warnOnly);
  assert.deepEqual(messages({ VORNEK_LOG: 'vornek::test=info,nonsense=' }), warnOnly);
  assert.deepEqual(messages({ VORNEK_LOG: 'warn,vornek::test=info' }), [...warnOnly, 'info event']);
  assert.deepEqual(messages({ VORNEK_LOG: '' }), []);
});

test('colour unless NO_COLOR is set to a non-empty value', () => {
  const escape = /\x1b\[/;
  assert.ok(logLines({ VORNEK_LOG: 'warn', NO_COLOR: undefined }).every((l) => escape.test(l)));
  assert.ok(logLines({ VORNEK_LOG: 'warn', NO_COLOR: '' }).every((l) => escape.test(l)));
  assert.ok(logLines({ VORNEK_LOG: 'warn', NO_COLOR: '1' }).every((l) => !escape.test(l)));
});
