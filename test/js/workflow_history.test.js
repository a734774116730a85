'use strict';
// Workflow histories and their event kinds seen from JavaScript: the fifteen kind factories and
// their JSON objects, the two enumerations, numbering and time stamps of `push`, the `events`
// view, and the JSON document written and read back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

const { WorkflowHistory, HistoryEventKind, HistoryEventKindTag, PauseReason } = require(addonPath);

const RUN = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const STRING_ERROR = /into rust type `String`/;
const NOT_A_KIND = { message: 'Failed to recover `JsHistoryEventKind` type from napi value' };

// A document of one run around the given event objects.
const documentOf = (events, runId = RUN) =>
  JSON.stringify({ run_id: runId, workflow_name: 'w', events });

// Every kind: the factory, its arguments, and the JSON object it must give (keys sorted).
const KINDS = [
  ['workflowStarted', [{ q: [1, 'two', { three: 3.5 }] }],
    { input: { q: [1, 'two', { three: 3.5 }] }, type: 'WorkflowStarted' }],
  ['eventReceived', ['Start', 'step_a'], { event_type: 'Start', source_step: 'step_a', type: 'EventReceived' }],
  ['stepDispatched', ['step_a', 'Start'], { event_type: 'Start', step_name: 'step_a', type: 'StepDispatched' }],
  ['stepCompleted', ['step_a', 12, 'Stop'],
    { duration_ms: 12, output_type: 'Stop', step_name: 'step_a', type: 'StepCompleted' }],
  ['stepFailed', ['step_a', 'boom', 7], { duration_ms: 7, error: 'boom', step_name: 'step_a', type: 'StepFailed' }],
  ['llmCallStarted', ['openai', 'gpt'], { model: 'gpt', provider: 'openai', type: 'LlmCallStarted' }],
  ['llmCallCompleted', ['openai', 'gpt', 10, 5, 15, 300],
    { completion_tokens: 5, duration_ms: 300, model: 'gpt', prompt_tokens: 10, provider: 'openai',
      total_tokens: 15, type: 'LlmCallCompleted' }],
  ['llmCallFailed', ['openai', 'gpt', 'rate limited', 40],
    { duration_ms: 40, error: 'rate limited', model: 'gpt', provider: 'openai', type: 'LlmCallFailed' }],
  ['workflowPaused', [PauseReason.InputRequired, 3],
    { pending_count: 3, reason: 'InputRequired', type: 'WorkflowPaused' }],
  ['workflowResumed', [], { type: 'WorkflowResumed' }],
  ['inputRequested', ['r1', 'Name?'], { prompt: 'Name?', request_id: 'r1', type: 'InputRequested' }],
  ['inputReceived', ['r1'], { request_id: 'r1', type: 'InputReceived' }],
  ['workflowCompleted', [1000], { duration_ms: 1000, type: 'WorkflowCompleted' }],
  ['workflowFailed', ['late', 1001], { duration_ms: 1001, error: 'late', type: 'WorkflowFailed' }],
  ['workflowTimedOut', [60000], { elapsed_ms: 60000, type: 'WorkflowTimedOut' }],
];

test('every kind: its name, its JSON object with sorted keys, and back through fromJson', () => {
  const names = Object.getOwnPropertyNames(HistoryEventKindTag);
  assert.deepEqual(KINDS.map(([factory]) => factory[0].toUpperCase() + factory.slice(1)), names);
  for (const [factory, args, json] of KINDS) {
    const kind = HistoryEventKind[factory](...args);
    assert.ok(kind instanceof HistoryEventKind, factory);
    assert.equal(kind.kind, json.type);
    assert.equal(kind.kind, HistoryEventKindTag[json.type]);
    const out = kind.toJson();
    assert.deepEqual(out, json, factory);
    assert.deepEqual(Object.keys(out), Object.keys(json).sort(), factory);
    const again = HistoryEventKind.fromJson(out);
    assert.equal(again.kind, kind.kind);
    assert.deepEqual(again.toJson(), json, factory);
  }
});

test('durations and elapsed times below 1 are stored as 0', () => {
  const cases = [
    [(d) => HistoryEventKind.stepFailed('s', 'e', d), 'duration_ms'],
    [(d) => HistoryEventKind.stepCompleted('s', d, 'T'), 'duration_ms'],
    [(d) => HistoryEventKind.llmCallCompleted('p', 'm', 1, 2, 3, d), 'duration_ms'],
    [(d) => HistoryEventKind.llmCallFailed('p', 'm', 'e', d), 'duration_ms'],
    [(d) => HistoryEventKind.workflowCompleted(d), 'duration_ms'],
    [(d) => HistoryEventKind.workflowFailed('e', d), 'duration_ms'],
    [(d) => HistoryEventKind.workflowTimedOut(d), 'elapsed_ms'],
  ];
  for (const [make, key] of cases) {
    for (const [given, stored] of [[-5, 0], [0, 0], [1, 1], [-1e30, 0], [86400000, 86400000]]) {
      assert.equal(make(given).toJson()[key], stored, `${make} ${given}`);
    }
  }
});

test('source step: undefined and null are none, a number is refused', () => {
  assert.equal(HistoryEventKind.eventReceived('E').toJson().source_step, null);
  assert.equal(HistoryEventKind.eventReceived('E', null).toJson().source_step, null);
  assert.throws(() => HistoryEventKind.eventReceived('E', 5), { message: STRING_ERROR });
});

test('factory arguments that do not convert are thrown', () => {
  const cases = [
    [() => HistoryEventKind.stepDispatched('only one'), STRING_ERROR],
    [() => HistoryEventKind.inputReceived(7), STRING_ERROR],
    [() => HistoryEventKind.workflowPaused('manual', 1),
      /^value `manual` does not match any variant of enum `JsPauseReason`$/],
    [() => HistoryEventKind.workflowPaused(0, 1),
      /^Failed to convert napi value into enum `JsPauseReason`\. .*String/],
    [() => HistoryEventKind.workflowPaused('Manual', 'many'), /u32/],
    [() => HistoryEventKind.llmCallCompleted('p', 'm', 'ten', 1, 1, 1), /u32/],
    [() => HistoryEventKind.workflowStarted(undefined), /JsonValue|undefined/],
    [() => HistoryEventKind.workflowStarted({ x: NaN }), /JsonValue/],
    [() => HistoryEventKind.workflowStarted({ f() {} }), /JsonValue|function/i],
  ];
  for (const [call, message] of cases) assert.throws(call, { message }, String(call));
  // The reason is judged before the count is read.
  assert.throws(() => HistoryEventKind.workflowPaused('Paused', 'many'), { message: /Paused/ });
  assert.deepEqual(HistoryEventKind.workflowPaused(PauseReason.Manual, 0).toJson(),
    { pending_count: 0, reason: 'Manual', type: 'WorkflowPaused' });
});

test('fromJson reads other shapes and rejects what is no kind, with the decoder\'s message', () => {
  const reads = [
    [{ source_step: null, event_type: 'E', type: 'EventReceived' }, { event_type: 'E', source_step: null, type: 'EventReceived' }],
    [{ event_type: 'E', type: 'EventReceived' }, { event_type: 'E', source_step: null, type: 'EventReceived' }],
    [['StepCompleted', 's', 12, 'T'], { duration_ms: 12, output_type: 'T', step_name: 's', type: 'StepCompleted' }],
    [{ type: 'WorkflowResumed', extra: 1 }, { type: 'WorkflowResumed' }],
    [{ type: 'WorkflowPaused', reason: { InputRequired: null }, pending_count: 2 },
      { pending_count: 2, reason: 'InputRequired', type: 'WorkflowPaused' }],
    [{ type: 'WorkflowStarted', input: null }, { input: null, type: 'WorkflowStarted' }],
    [{ type: 'InputReceived', request_id: 'r', stray: [1] }, { request_id: 'r', type: 'InputReceived' }],
  ];
  for (const [given, json] of reads) assert.deepEqual(HistoryEventKind.fromJson(given).toJson(), json);

  const names = Object.getOwnPropertyNames(HistoryEventKindTag).map((n) => `\`${n}\``).join(', ');
  const fails = [
    [{ type: 'workflowStarted' }, `unknown variant \`workflowStarted\`, expected one of ${names}`],
    [{ type: 'WorkflowStarted' }, 'missing field `input`'],
    [{ step_name: 's' }, 'missing field `type`'],
    ['{"type":"WorkflowResumed"}',
      'invalid type: string "{\\"type\\":\\"WorkflowResumed\\"}", expected internally tagged enum HistoryEventKind'],
    [{ type: 'StepFailed', step_name: 's', error: 'e', duration_ms: -1 }, 'invalid value: integer `-1`, expected u64'],
    [['EventReceived', 'E'], 'invalid length 1, expected struct variant HistoryEventKind::EventReceived with 2 elements'],
    [['WorkflowResumed', 1], 'invalid length 1, expected 0 elements in sequence'],
    [{ type: 'WorkflowPaused', reason: 'manual', pending_count: 1 },
      'unknown variant `manual`, expected `Manual` or `InputRequired`'],
    [{ type: 'LlmCallCompleted', provider: 'p', model: 'm', prompt_tokens: 4294967296,
      completion_tokens: 0, total_tokens: 0, duration_ms: 0 }, /expected u32$/],
  ];
  for (const [given, message] of fails) {
    assert.throws(() => HistoryEventKind.fromJson(given), { message }, JSON.stringify(given));
  }
  assert.equal(HistoryEventKind.fromJson({ type: 'LlmCallCompleted', provider: 'p', model: 'm',
    prompt_tokens: 4294967295, completion_tokens: 0, total_tokens: 0, duration_ms: 0 }).toJson().prompt_tokens,
  4294967295);
  assert.throws(() => HistoryEventKind.fromJson(undefined), /JsonValue|undefined/);
});

// JavaScript numbers above 4294967295 become floating-point JSON numbers; a whole one still
// reads as a count, so such a kind comes back through toJson and fromJson, and through a history.
test('large whole numbers come back; fractions and negatives do not', () => {
  const big = 2 ** 32 + 5;
  const kind = HistoryEventKind.workflowTimedOut(big);
  assert.equal(kind.toJson().elapsed_ms, big);
  assert.equal(HistoryEventKind.fromJson(kind.toJson()).toJson().elapsed_ms, big);
  const h = new WorkflowHistory(RUN, 'w');
  h.push(kind);
  assert.equal(WorkflowHistory.fromJson(h.toJson()).events[0].kind.elapsed_ms, big);
  assert.throws(() => HistoryEventKind.fromJson({ type: 'WorkflowTimedOut', elapsed_ms: 1.5 }),
    { message: 'invalid type: floating point `1.5`, expected u64' });
  assert.throws(() => HistoryEventKind.fromJson({ type: 'WorkflowPaused', reason: 'Manual', pending_count: -2 }),
    { message: 'invalid value: integer `-2`, expected usize' });
});

test('a run input as deep as JavaScript takes: the kind refuses toJson, the view shows null, the document refuses', () => {
  let deep = [];
  for (let i = 1; i < 128; i++) deep = [deep];
  const kind = HistoryEventKind.workflowStarted(deep);
  assert.throws(() => kind.toJson(), { message: /nested deeper than 128 levels/ });
  const h = new WorkflowHistory(RUN, 'w');
  h.push(HistoryEventKind.workflowResumed());
  h.push(kind);
  assert.deepEqual(h.events.map((e) => e.kind), [{ type: 'WorkflowResumed' }, null]);
  const message = 'events[1].kind.input nests 132 levels deep, more than the 127 levels the JSON reader accepts';
  assert.throws(() => h.toJson(), { message });
  assert.throws(() => h.toJsonPretty(), { message });
});

test('the enumerations: fixed, hidden from key listings, readable by name', () => {
  assert.deepEqual(Object.keys(HistoryEventKindTag), []);
  assert.deepEqual(Object.keys(PauseReason), []);
  assert.deepEqual(Object.getOwnPropertyNames(PauseReason), ['Manual', 'InputRequired']);
  assert.equal(HistoryEventKindTag.StepFailed, 'StepFailed');
  for (const name of Object.getOwnPropertyNames(HistoryEventKindTag)) assert.equal(HistoryEventKindTag[name], name);
  assert.equal(Reflect.set(PauseReason, 'Manual', 'x'), false);
  assert.equal(PauseReason.Manual, 'Manual');
});

test('kinds come only from factories, made through the class they are called on', () => {
  assert.throws(() => new HistoryEventKind(), { message: 'Class contains no `constructor`, can not new it!' });
  class Mine extends HistoryEventKind {}
  assert.ok(Mine.workflowResumed() instanceof Mine);
  assert.ok(Mine.fromJson({ type: 'WorkflowResumed' }) instanceof Mine);
  const detached = HistoryEventKind.workflowResumed;
  assert.throws(() => detached(), { message: /instance of class `HistoryEventKind`/ });
  // A detached factory converts its arguments first.
  const stepFailed = HistoryEventKind.stepFailed;
  assert.throws(() => stepFailed(1), { message: STRING_ERROR });
  assert.throws(() => HistoryEventKind.workflowResumed.call(WorkflowHistory), /HistoryEventKind/);
  // Methods carry their class's signature: the engine refuses other receivers before the call.
  assert.throws(() => HistoryEventKind.prototype.toJson.call({}), { name: 'TypeError', message: 'Illegal invocation' });
  const kind = Object.getOwnPropertyDescriptor(HistoryEventKind.prototype, 'kind').get;
  assert.throws(() => kind.call(new WorkflowHistory(RUN, 'w')),
    { message: 'Failed to unwrap exclusive reference of `JsHistoryEventKind` type from napi value' });
});

test('run identifiers: four forms in either case accepted, others refused with the parser\'s reason', () => {
  const upper = RUN.toUpperCase();
  for (const form of [RUN, upper, RUN.replaceAll('-', ''), `{${upper}}`, `urn:uuid:${RUN}`]) {
    const h = new WorkflowHistory(form, 'flow');
    assert.equal(h.runId, RUN, form);
    assert.equal(h.workflowName, 'flow');
  }
  const fails = [
    ['', 'invalid length: expected length 32 for simple format, found 0'],
    ['67e5504410b1426f9247bb680e5fe0c', 'invalid length: expected length 32 for simple format, found 31'],
    [`x${RUN.slice(1)}`, 'invalid character: found `x` at 1'],
    [`{${RUN.slice(0, -1)}g}`, 'invalid character: found `g` at 37'],
    ['67e55044-10b1-426f-9247', 'invalid group count: expected 5, found 4'],
    [`${RUN.slice(0, -1)}`, 'invalid group length in group 4: expected 12, found 11'],
    ['67e5504-410b1-426f-9247-bb680e5fe0c8', 'invalid group length in group 0: expected 8, found 7'],
  ];
  for (const [given, reason] of fails) {
    assert.throws(() => new WorkflowHistory(given, 'w'), { message: `invalid runId UUID: ${reason}` }, given);
  }
  assert.throws(() => new WorkflowHistory(5, 'w'), { message: STRING_ERROR });
  assert.throws(() => new WorkflowHistory(RUN), { message: STRING_ERROR });
});

test('a new history is empty and writes its events as []', () => {
  const h = new WorkflowHistory(RUN, 'w');
  assert.equal(h.len, 0);
  assert.equal(h.isEmpty, true);
  assert.deepEqual(h.events, []);
  assert.equal(h.toJson(), `{"run_id":"${RUN}","workflow_name":"w","events":[]}`);
  assert.equal(h.toJsonPretty(), `{\n  "run_id": "${RUN}",\n  "workflow_name": "w",\n  "events": []\n}`);
});

test('push numbers entries, stamps them, and keeps its own copy; the events view is detached', () => {
  const h = new WorkflowHistory(RUN.toUpperCase(), 'w');
  const started = HistoryEventKind.workflowStarted({ a: [1, 2] });
  const resumed = HistoryEventKind.workflowResumed();
  const before = Date.now();
  for (const kind of [started, resumed, resumed]) assert.equal(h.push(kind), undefined);
  const after = Date.now();
  assert.equal(h.len, 3);
  assert.equal(h.isEmpty, false);
  const events = h.events;
  assert.deepEqual(events.map((e) => e.sequence), [0, 1, 2]);
  assert.deepEqual(events.map((e) => Object.keys(e)), Array(3).fill(['runId', 'timestamp', 'sequence', 'kind']));
  for (const e of events) {
    assert.equal(e.runId, RUN);
    assert.match(e.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
    const ms = Date.parse(e.timestamp);
    assert.ok(ms >= before - 1000 && ms <= after + 1000, e.timestamp);
  }
  assert.deepEqual(events[0].kind, started.toJson());
  assert.deepEqual(events[1].kind, events[2].kind);
  const copy = structuredClone(events);
  events[0].kind.input.a.push(3);
  events[1].sequence = 99;
  events.pop();
  assert.deepEqual(h.events, copy);
  // The document writes the same instants with "Z".
  const doc = JSON.parse(h.toJson());
  assert.deepEqual(doc.events.map((e) => e.timestamp), h.events.map((e) => e.timestamp.replace('+00:00', 'Z')));

  for (const bad of [[{}], ['WorkflowResumed'], [], [WorkflowHistory]]) {
    assert.throws(() => h.push(...bad), NOT_A_KIND);
  }
  assert.equal(h.len, 3);
  assert.throws(() => WorkflowHistory.prototype.push.call({}, resumed), { name: 'TypeError', message: 'Illegal invocation' });
  const len = Object.getOwnPropertyDescriptor(WorkflowHistory.prototype, 'len').get;
  assert.throws(() => len.call(resumed),
    { message: 'Failed to unwrap exclusive reference of `JsWorkflowHistory` type from napi value' });
});

test('the document: compact and pretty text, read back with numbers, times and kinds as stored', () => {
  const text = documentOf([
    { timestamp: '2024-05-06T09:08:09.5+02:00', sequence: 7,
      kind: { type: 'EventReceived', event_type: 'E', source_step: null } },
    { timestamp: '2024-05-06T07:08:10Z', sequence: 3, kind: { type: 'WorkflowStarted', input: { o: {}, a: [] } } },
  ], `urn:uuid:${RUN.toUpperCase()}`);
  const h = WorkflowHistory.fromJson(text);
  const compact = `{"run_id":"${RUN}","workflow_name":"w","events":[`
    + '{"timestamp":"2024-05-06T07:08:09.500Z","sequence":7,"kind":{"type":"EventReceived","event_type":"E","source_step":null}},'
    + '{"timestamp":"2024-05-06T07:08:10Z","sequence":3,"kind":{"type":"WorkflowStarted","input":{"a":[],"o":{}}}}]}';
  assert.equal(h.toJson(), compact);
  const pretty = [
    '{',
    `  "run_id": "${RUN}",`,
    '  "workflow_name": "w",',
    '  "events": [',
    '    {',
    '      "timestamp": "2024-05-06T07:08:09.500Z",',
    '      "sequence": 7,',
    '      "kind": {',
    '        "type": "EventReceived",',
    '        "event_type": "E",',
    '        "source_step": null',
    '      }',
    '    },',
    '    {',
    '      "timestamp": "2024-05-06T07:08:10Z",',
    '      "sequence": 3,',
    '      "kind": {',
    '        "type": "WorkflowStarted",',
    '        "input": {',
    '          "a": [],',
    '          "o": {}',
    '        }',
    '      }',
    '    }',
    '  ]',
    '}',
  ].join('\n');
  assert.equal(h.toJsonPretty(), pretty);
  for (const written of [compact, pretty]) {
    const back = WorkflowHistory.fromJson(written);
    assert.equal(back.runId, RUN);
    assert.equal(back.workflowName, 'w');
    assert.deepEqual(back.events, h.events);
    assert.equal(back.toJson(), compact);
  }
  // A push after reading numbers by the count of entries, not by the largest number held.
  h.push(HistoryEventKind.workflowResumed());
  assert.deepEqual(h.events.map((e) => e.sequence), [7, 3, 2]);
});

test('view time stamps: UTC with "+00:00" and a fraction of 0, 3, 6 or 9 digits', () => {
  const cases = [
    ['2024-05-06T07:08:09Z', '2024-05-06T07:08:09+00:00'],
    ['2024-05-06T07:08:09.000Z', '2024-05-06T07:08:09+00:00'],
    ['2024-05-06T07:08:09.12Z', '2024-05-06T07:08:09.120+00:00'],
    ['2024-05-06T07:08:09.123456Z', '2024-05-06T07:08:09.123456+00:00'],
    ['2024-05-06T07:08:09.1234567Z', '2024-05-06T07:08:09.123456700+00:00'],
    ['2024-05-06T07:08:09.123456789Z', '2024-05-06T07:08:09.123456789+00:00'],
    ['2024-05-06T01:08:09.000001-06:00', '2024-05-06T07:08:09.000001+00:00'],
    ['2024-05-06t07:08:09+00:00', '2024-05-06T07:08:09+00:00'],
  ];
  for (const [stored, shown] of cases) {
    const h = WorkflowHistory.fromJson(documentOf([{ timestamp: stored, sequence: 0, kind: { type: 'WorkflowResumed' } }]));
    assert.equal(h.events[0].timestamp, shown, stored);
    assert.equal(JSON.parse(h.toJson()).events[0].timestamp, shown.replace('+00:00', 'Z'), stored);
  }
});

test('sequences are kept as read; beyond the signed 64-bit range the view shows its top', () => {
  const kinds = { type: 'WorkflowResumed' };
  const seqs = [5, 5, 0];
  const h = WorkflowHistory.fromJson(documentOf(seqs.map((sequence) => ({ timestamp: '2024-01-01T00:00:00Z', sequence, kind: kinds }))));
  assert.deepEqual(h.events.map((e) => e.sequence), seqs);
  const huge = documentOf([]).replace('[]', '[{"timestamp":"2024-01-01T00:00:00Z","sequence":18446744073709551615,"kind":{"type":"WorkflowResumed"}}]');
  const big = WorkflowHistory.fromJson(huge);
  assert.equal(big.events[0].sequence, 9223372036854775807);
  assert.match(big.toJson(), /"sequence":18446744073709551615,/);
});

test('fromJson failures carry the decoder\'s message and position', () => {
  const fails = [
    ['', 'EOF while parsing a value at line 1 column 0'],
    ['nope', 'expected ident at line 1 column 2'],
    ['{"workflow_name":"w","events":[]}', 'missing field `run_id` at line 1 column 33'],
    [`{"run_id":"${RUN}"}`, 'missing field `workflow_name` at line 1 column 49'],
    [`${documentOf([])} {}`, 'trailing characters at line 1 column 83'],
    [documentOf([], 'nope'), /^UUID parsing failed: invalid .* at line 1 column \d+$/],
    [documentOf([{ timestamp: 5, sequence: 0, kind: { type: 'WorkflowResumed' } }]),
      /^invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column \d+$/],
    [documentOf([{ timestamp: '2024-01-01T00:00:00Z', sequence: 0, kind: { type: 'Nope' } }]),
      /^unknown variant `Nope`, expected one of .* at line 1 column \d+$/],
  ];
  for (const [text, message] of fails) assert.throws(() => WorkflowHistory.fromJson(text), { message }, text);
  assert.throws(() => WorkflowHistory.fromJson(5), { message: STRING_ERROR });
});

test('fromJson is made through its class: subclasses get their own, a detached call reads first', () => {
  const text = documentOf([]);
  class Mine extends WorkflowHistory {}
  const mine = Mine.fromJson(text);
  assert.ok(mine instanceof Mine);
  assert.equal(mine.runId, RUN);
  const detached = WorkflowHistory.fromJson;
  assert.throws(() => detached('{'), { message: 'EOF while parsing an object at line 1 column 1' });
  assert.throws(() => detached(text), { message: /instance of class `WorkflowHistory`/ });
});
