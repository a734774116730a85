'use strict';
// Prompt templates, prompt files and the prompt registry, with the files in temporary
// directories.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { testAddonPath } = require('./helpers');

const t = require(testAddonPath);
const { PromptTemplate, PromptFile, PromptRegistry, TemplateRole, ChatMessage } = t;

function fails(fn, code, message, errorClass = Error) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    assert.equal(error.constructor, errorClass);
    return true;
  });
}

// A typed prompt error: its class, under PromptError and VornekError (typed errors carry no code).
function failsAs(fn, className, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, t[className]);
    assert.ok(error instanceof t.PromptError);
    assert.ok(error instanceof t.VornekError);
    assert.equal(error.name, className);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    return true;
  });
}

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-prompts-'));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const stringError = (desc) => `Failed to convert JavaScript value \`${desc}\` into rust type \`String\``;
const fields = (p) => ({ name: p.name, version: p.version, role: p.role, template: p.template,
  variables: p.variables, description: p.description });

test('a template reads its defaults, options and placeholders', () => {
  const hello = new PromptTemplate('Hello {{name}}, {{name}}!');
  assert.deepEqual(fields(hello), { name: 'unnamed', version: '1.0', role: 'user',
    template: 'Hello {{name}}, {{name}}!', variables: ['name'], description: null });

  const rows = [
    ['{{b}} {{a}} {{b}}', undefined, { variables: ['a', 'b'] }],
    ['{{ a }} {a} {{a-b}} {{}}', null, { variables: [] }],
    ['{{ünïcode_1}}{{Z}}{{a}}', {}, { variables: ['Z', 'a', 'ünïcode_1'] }],
    ['', { name: '', version: '', description: '' }, { name: '', version: '', description: '', variables: [] }],
    ['x', { role: 'system', name: 'n', version: '2', description: 'd' },
      { role: 'system', name: 'n', version: '2', description: 'd' }],
    ['x', { role: TemplateRole.Assistant, name: undefined }, { role: 'assistant', name: 'unnamed' }],
  ];
  for (const [text, options, expected] of rows) {
    const made = fields(new PromptTemplate(text, options));
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(made[key], value, `${text}: ${key}`);
  }

  // The variables are a new array on every read.
  const twice = new PromptTemplate('{{a}}');
  twice.variables.push('b');
  assert.deepEqual(twice.variables, ['a']);
  assert.notEqual(twice.variables, twice.variables);
});

test('a template refuses a bad text, option or role', () => {
  const unknown = (role) => `unknown role: '${role}' (expected system, user, or assistant)`;
  const rows = [
    [[5], 'StringExpected', stringError('Number 5 ')],
    [[], 'StringExpected', stringError('Undefined')],
    [['x', { role: 'User' }], 'InvalidArg', unknown('User')],
    [['x', { role: 'SYSTEM' }], 'InvalidArg', unknown('SYSTEM')],
    [['x', { role: ' user' }], 'InvalidArg', unknown(' user')],
    [['x', { role: 'tool' }], 'InvalidArg', unknown('tool')],
    [['x', { role: null }], 'StringExpected', `${stringError('Null')} on PromptTemplateOptions.role`],
    [['x', { name: 1 }], 'StringExpected', `${stringError('Number 1 ')} on PromptTemplateOptions.name`],
    [['x', { description: null }], 'StringExpected', `${stringError('Null')} on PromptTemplateOptions.description`],
    [['x', { version: 1.5 }], 'StringExpected', `${stringError('Number 1.5 ')} on PromptTemplateOptions.version`],
    // The role is judged after the four options are read.
    [['x', { role: 'bad', version: 2 }], 'StringExpected', `${stringError('Number 2 ')} on PromptTemplateOptions.version`],
  ];
  for (const [args, code, message] of rows) fails(() => new PromptTemplate(...args), code, message);
  fails(() => PromptTemplate('x'), 'GenericFailure', "Class constructor PromptTemplate cannot be invoked without 'new'");
});

test('render fills the variables in their sorted order', () => {
  const rows = [
    ['Hello {{name}}, {{name}}!', { name: 'Ada' }, 'Hello Ada, Ada!'],
    ['{{a}}{{b}}', { a: '{{b}}', b: 'X' }, 'XX'],
    ['{{a}}{{b}}', { a: 'Y', b: '{{a}}' }, 'Y{{a}}'],
    ['no placeholders', { unrelated: 'x', other: undefined }, 'no placeholders'],
    ['{{a}}', { a: 'v', extra: 'ignored' }, 'v'],
    ['', {}, ''],
  ];
  for (const [text, values, content] of rows) {
    const message = new PromptTemplate(text).render(values);
    assert.ok(message instanceof ChatMessage);
    assert.equal(message.content, content, text);
    assert.equal(message.role, 'user');
    for (const key of ['name', 'toolCallId', 'toolResult']) assert.equal(message[key], null);
  }
  for (const role of ['system', 'assistant']) {
    assert.equal(new PromptTemplate('x', { role }).render({}).role, role);
  }
});

test('render reports the first missing variable and refuses values that are not strings', () => {
  const ab = new PromptTemplate('{{b}}{{a}}');
  const named = new PromptTemplate('{{b}}{{a}}', { name: 'greeting' });
  const missing = [
    [ab, {}, "missing variable 'a' in template 'unnamed'"],
    [ab, { a: 'x' }, "missing variable 'b' in template 'unnamed'"],
    [ab, { a: undefined, b: 'y' }, "missing variable 'a' in template 'unnamed'"],
    [named, { b: 'y' }, "missing variable 'a' in template 'greeting'"],
  ];
  for (const [template, values, message] of missing) {
    failsAs(() => template.render(values), 'PromptMissingVariableError', message);
  }
  const conversions = [
    [{ a: null, b: 'y' }, stringError('Null')],
    [{ a: 1, b: 'y' }, stringError('Number 1 ')],
  ];
  for (const [values, message] of conversions) fails(() => ab.render(values), 'StringExpected', message);
  for (const none of [undefined, null]) {
    fails(() => ab.render(none), 'ObjectExpected', 'Failed to get property names of given object');
  }
});

test('TemplateRole holds the role texts, read-only and not enumerable', () => {
  assert.deepEqual(Object.getOwnPropertyNames(TemplateRole), ['System', 'User', 'Assistant']);
  assert.deepEqual([TemplateRole.System, TemplateRole.User, TemplateRole.Assistant], ['system', 'user', 'assistant']);
  assert.deepEqual(Object.keys(TemplateRole), []);
  assert.throws(() => { 'use strict'; TemplateRole.User = 'x'; }, TypeError);
  assert.equal(TemplateRole.User, 'user');
  assert.equal(new PromptTemplate('x', { role: TemplateRole.User }).role, 'user');
});

function sampleTemplates() {
  return [
    new PromptTemplate('Hello {{name}}', { name: 'greet', description: 'says hello' }),
    new PromptTemplate('You are {{persona}}.\nBe brief.', { name: 'sys', role: 'system', version: '2.0' }),
    new PromptTemplate('null', { name: 'true', role: 'assistant', version: '1.10', description: '' }),
  ];
}

test('a prompt file keeps copies in order and round-trips through YAML and JSON in any letter case', () => {
  const dir = tempDir();
  const file = new PromptFile();
  assert.deepEqual(file.prompts, []);
  const templates = sampleTemplates();
  for (const template of templates) assert.equal(file.add(template), undefined);
  file.add(templates[0]);
  const first = file.prompts;
  assert.equal(first.length, 4);
  assert.notEqual(first[0], file.prompts[0]);
  assert.ok(first[0] instanceof PromptTemplate);
  file.add(templates[1]);
  assert.equal(first.length, 4);
  assert.equal(file.prompts.length, 5);

  const expected = file.prompts.map(fields);
  for (const name of ['p.yaml', 'p.yml', 'p.json', 'P.YAML', 'p.Yml', 'p.JSON']) {
    const target = path.join(dir, name);
    assert.equal(file.toFile(target), undefined);
    const read = PromptFile.fromFile(target);
    assert.ok(read instanceof PromptFile);
    assert.deepEqual(read.prompts.map(fields), expected, name);
  }
  // JSON is written with two spaces, without the variables.
  const json = JSON.parse(fs.readFileSync(path.join(dir, 'p.json'), 'utf8'));
  assert.deepEqual(Object.keys(json.prompts[0]), ['name', 'version', 'role', 'template', 'description', 'metadata']);
  assert.match(fs.readFileSync(path.join(dir, 'p.json'), 'utf8'), /^\{\n {2}"prompts": \[\n {4}\{/);
});

test('a prompt file chooses its format by extension and reports plain errors', () => {
  const dir = tempDir();
  const file = new PromptFile();
  file.add(new PromptTemplate('x'));
  const unsupported = (ext) => `unsupported prompt file extension: '${ext}'`;
  const writes = [
    ['p.txt', unsupported('txt')],
    ['P.TXT', unsupported('txt')],
    ['noextension', unsupported('')],
    ['.yaml', unsupported('')],
    ['p.', unsupported('')],
  ];
  for (const [name, message] of writes) {
    fails(() => file.toFile(path.join(dir, name)), 'InvalidArg', message);
    assert.equal(fs.existsSync(path.join(dir, name)), false, name);
  }
  fails(() => file.toFile(path.join(dir, 'missing', 'p.yaml')), 'GenericFailure', 'No such file or directory (os error 2)');

  // The file is read before its extension is looked at.
  fails(() => PromptFile.fromFile(path.join(dir, 'x.txt')), 'GenericFailure', 'No such file or directory (os error 2)');
  fs.writeFileSync(path.join(dir, 'x.txt'), 'prompts: []');
  fails(() => PromptFile.fromFile(path.join(dir, 'x.txt')), 'InvalidArg', unsupported('txt'));
  fs.writeFileSync(path.join(dir, 'bad.json'), '{"prompts": [\n  {"name": "a"}\n]}');
  assert.throws(() => PromptFile.fromFile(path.join(dir, 'bad.json')), (error) => {
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.constructor, Error);
    assert.match(error.message, / at line \d+ column \d+$/);
    return true;
  });
  fs.writeFileSync(path.join(dir, 'latin1.yaml'), Buffer.from([0x70, 0xe9, 0x0a]));
  fails(() => PromptFile.fromFile(path.join(dir, 'latin1.yaml')), 'GenericFailure', 'stream did not contain valid UTF-8');

  fails(() => file.add({ name: 'x' }), 'InvalidArg', 'Failed to recover `JsPromptTemplate` type from napi value');
  fails(() => file.toFile(3), 'StringExpected', stringError('Number 3 '));
});

test('a template read from a file reports the variables of its text', () => {
  const dir = tempDir();
  const target = path.join(dir, 'v.json');
  fs.writeFileSync(target, JSON.stringify({ prompts: [{ name: 'a', role: 'user', template: '{{z}} {{y}}',
    variables: ['q'] }] }));
  assert.deepEqual(PromptFile.fromFile(target).prompts[0].variables, ['y', 'z']);
  assert.equal(PromptFile.fromFile(target).prompts[0].version, '1.0');
});

test('metadata read from a file is kept through the copies and written again', () => {
  const dir = tempDir();
  const source = path.join(dir, 'm.json');
  fs.writeFileSync(source, JSON.stringify({ prompts: [{ name: 'm', role: 'user', template: 't',
    metadata: { owner: 'ops', b: '2' } }] }));
  const file = new PromptFile();
  file.add(PromptFile.fromFile(source).prompts[0]);
  const registry = PromptRegistry.fromFile(source);
  registry.register('renamed', registry.get('m'));
  for (const [writer, name] of [[file, 'f.yaml'], [file, 'f.json'], [registry, 'r.json']]) {
    writer.toFile(path.join(dir, name));
    const back = PromptFile.fromFile(path.join(dir, name));
    back.toFile(path.join(dir, 'again.json'));
    const written = JSON.parse(fs.readFileSync(path.join(dir, 'again.json'), 'utf8')).prompts;
    for (const entry of written) assert.deepEqual(entry.metadata, { b: '2', owner: 'ops' }, name);
  }
});

test('YAML aliases and deep nesting are bounded when a prompt file is read', () => {
  const dir = tempDir();
  // Within the bound an alias reads as its anchor.
  const fine = path.join(dir, 'alias.yaml');
  fs.writeFileSync(fine, 'shared: &t "Hi {{who}}"\nprompts:\n  - {name: a, role: user, template: *t}\n' +
    '  - {name: b, role: system, template: *t}\n');
  assert.deepEqual(PromptFile.fromFile(fine).prompts.map((p) => [p.name, p.template, p.variables]),
    [['a', 'Hi {{who}}', ['who']], ['b', 'Hi {{who}}', ['who']]]);

  // One large anchor read through thousands of aliases fails instead of multiplying the text.
  let bomb = `big: &a "${'x'.repeat(500000)}"\nprompts:\n`;
  while (bomb.length < 1000000) bomb += '  - {name: n, role: user, template: *a}\n';
  const bombPath = path.join(dir, 'bomb.yaml');
  fs.writeFileSync(bombPath, bomb);
  const started = process.hrtime.bigint();
  assert.throws(() => PromptFile.fromFile(bombPath), (error) => {
    assert.equal(error.constructor, Error);
    assert.match(error.message, /^repetition limit exceeded at line \d+ column \d+$/);
    return true;
  });
  assert.ok(process.hrtime.bigint() - started < 5_000_000_000n);
  failsAs(() => PromptRegistry.fromFile(bombPath), 'PromptYamlError', /^YAML parse error: repetition limit exceeded/);

  const deep = path.join(dir, 'deep.yaml');
  fs.writeFileSync(deep, `prompts: ${'['.repeat(200)}${']'.repeat(200)}\n`);
  assert.throws(() => PromptFile.fromFile(deep), /^Error: recursion limit exceeded/);
  failsAs(() => PromptRegistry.fromFile(deep), 'PromptYamlError', /^YAML parse error: recursion limit exceeded/);
});

test('the registry keeps versions in text order and the name it was given', () => {
  const registry = new PromptRegistry();
  assert.deepEqual(registry.list(), []);
  for (const version of ['1.0', '2.0', '1.10']) {
    registry.register('p', new PromptTemplate(`v${version}`, { version }));
  }
  assert.equal(registry.get('p').version, '2.0');
  registry.register('p', new PromptTemplate('replaced', { version: '1.10', name: 'other' }));
  assert.deepEqual(registry.list(), ['p']);

  const original = new PromptTemplate('{{x}}', { name: 'a' });
  registry.register('b', original);
  assert.equal(original.name, 'a');
  assert.equal(registry.get('b').name, 'b');
  assert.equal(registry.get('a'), null);
  assert.notEqual(registry.get('b'), registry.get('b'));

  registry.register('B', new PromptTemplate('upper'));
  registry.register('a', new PromptTemplate('{{who}} says hi', { role: 'assistant' }));
  assert.deepEqual(registry.list(), ['B', 'a', 'b', 'p']);

  const message = registry.render('a', { who: 'Ada' });
  assert.ok(message instanceof ChatMessage);
  assert.deepEqual([message.role, message.content], ['assistant', 'Ada says hi']);
  assert.equal(registry.render('p', {}).content, 'v2.0');
  failsAs(() => registry.render('nope', {}), 'PromptNotFoundError', "prompt 'nope' not found");
  failsAs(() => registry.render('b', {}), 'PromptMissingVariableError', "missing variable 'x' in template 'b'");
  assert.equal(registry.get('nope'), null);
  fails(() => registry.register('x', {}), 'InvalidArg', 'Failed to recover `JsPromptTemplate` type from napi value');
});

test('the registry writes every version sorted and reads it back', () => {
  const dir = tempDir();
  const registry = new PromptRegistry();
  registry.register('zeta', new PromptTemplate('z {{v}}', { version: '1.9' }));
  registry.register('zeta', new PromptTemplate('z', { version: '1.10', role: 'system', description: 'd' }));
  registry.register('Alpha', new PromptTemplate('a'));
  const listed = (file) => PromptFile.fromFile(file).prompts.map((p) => `${p.name}@${p.version}`);
  for (const name of ['r.json', 'r.yaml', 'r.yml']) {
    const target = path.join(dir, name);
    assert.equal(registry.toFile(target), undefined);
    assert.deepEqual(listed(target), ['Alpha@1.0', 'zeta@1.10', 'zeta@1.9']);
    const back = PromptRegistry.fromFile(target);
    assert.ok(back instanceof PromptRegistry);
    assert.deepEqual(back.list(), ['Alpha', 'zeta']);
    assert.deepEqual(fields(back.get('zeta')), fields(registry.get('zeta')));
  }
  const txt = path.join(dir, 'r.txt');
  failsAs(() => registry.toFile(txt), 'PromptValidationError', `validation error: unsupported file extension: ${txt}`);
  failsAs(() => registry.toFile(path.join(dir, 'R.YAML')), 'PromptValidationError',
    `validation error: unsupported file extension: ${path.join(dir, 'R.YAML')}`);
  failsAs(() => registry.toFile(path.join(dir, 'none', 'r.json')), 'PromptIoError',
    'IO error: No such file or directory (os error 2)');
  failsAs(() => PromptRegistry.fromFile(path.join(dir, 'x.txt')), 'PromptIoError',
    'IO error: No such file or directory (os error 2)');
  fs.copyFileSync(path.join(dir, 'r.yaml'), path.join(dir, 'r.YAML'));
  failsAs(() => PromptRegistry.fromFile(path.join(dir, 'r.YAML')), 'PromptValidationError',
    `validation error: unsupported file extension: ${path.join(dir, 'r.YAML')}`);
  fs.writeFileSync(path.join(dir, 'bad.json'), '{"prompts": 1}');
  failsAs(() => PromptRegistry.fromFile(path.join(dir, 'bad.json')), 'PromptJsonError',
    /^JSON parse error: .* at line 1 column \d+$/);
});

test('a repeated name and version: the registry keeps the later entry, the file keeps both', () => {
  const dir = tempDir();
  const target = path.join(dir, 'dup.json');
  fs.writeFileSync(target, JSON.stringify({ prompts: [
    { name: 'd', version: '1', role: 'user', template: 'first' },
    { name: 'd', version: '1', role: 'user', template: 'second' },
  ] }));
  assert.deepEqual(PromptFile.fromFile(target).prompts.map((p) => p.template), ['first', 'second']);
  assert.equal(PromptRegistry.fromFile(target).get('d').template, 'second');
});

test('fromDir loads the prompt files of a directory and nothing else', () => {
  const dir = tempDir();
  const yaml = 'prompts:\n  - name: a\n    role: user\n    template: "A {{x}}"\n';
  fs.writeFileSync(path.join(dir, 'a.yaml'), yaml);
  fs.writeFileSync(path.join(dir, 'b.json'), JSON.stringify({ prompts: [{ name: 'b', role: 'system', template: 'B' }] }));
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a prompt file');
  fs.writeFileSync(path.join(dir, 'upper.YAML'), 'not: [valid');
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.writeFileSync(path.join(dir, 'sub', 'c.yaml'), yaml.replace('name: a', 'name: c'));
  const loaded = PromptRegistry.fromDir(dir);
  assert.ok(loaded instanceof PromptRegistry);
  assert.deepEqual(loaded.list(), ['a', 'b']);
  assert.deepEqual(loaded.get('a').variables, ['x']);

  assert.deepEqual(PromptRegistry.fromDir(tempDir()).list(), []);
  failsAs(() => PromptRegistry.fromDir(path.join(dir, 'missing')), 'PromptIoError',
    'IO error: No such file or directory (os error 2)');

  fs.mkdirSync(path.join(dir, 'c.yaml'));
  failsAs(() => PromptRegistry.fromDir(dir), 'PromptIoError', 'IO error: Is a directory (os error 21)');
});

// A FIFO would block a plain read until a writer came: the load refuses it before reading. Run
// in a child so that a regression ends in a time-out rather than a hung test run.
test('fromDir refuses a FIFO named like a prompt file without waiting for a writer', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'good.yaml'), 'prompts: []\n');
  execFileSync('mkfifo', [path.join(dir, 'x.yaml')]);
  const script = `
    const t = require(${JSON.stringify(testAddonPath)});
    try { t.PromptRegistry.fromDir(${JSON.stringify(dir)}); console.log('loaded'); }
    catch (e) { console.log(e.name + ': ' + e.message); }`;
  const stdout = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-r', path.join(__dirname, 'helpers.js'), '-e', script], { timeout: 10000 },
      (error, out) => (error ? reject(error) : resolve(out)));
  });
  assert.equal(stdout.trim(), `PromptIoError: IO error: ${dir}/x.yaml is not a regular file`);
});
