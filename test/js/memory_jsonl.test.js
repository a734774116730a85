'use strict';
// JsonlBackend as JavaScript sees it: what `create` loads from a file (seen through a memory
// over it, and through the back-end's log events in a child process), how changes reach the
// file, and that every acknowledged change survives a kill -9 of the writing process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { addonPath } = require('./helpers');

const { Memory, JsonlBackend } = require(addonPath);

function tempDir(ctx) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-jsonl-'));
  ctx.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const entryLine = (id, text, metadata = null) =>
  JSON.stringify({ id, text, text_simhash: 0, bands: [], metadata });

const open = async (file) => Memory.localJsonl(await JsonlBackend.create(file));

// The log lines of the back-end while a child opens `file` (VORNEK_LOG=debug).
function openingLog(file) {
  const script = `require(${JSON.stringify(addonPath)}).JsonlBackend.create(process.argv[1]).then(() => {}, (e) => console.log(e.message))`;
  const child = spawnSync(process.execPath, ['-e', script, file],
    { env: { ...process.env, VORNEK_LOG: 'vornek_memory=debug', NO_COLOR: '1' }, encoding: 'utf8', timeout: 20000 });
  assert.equal(child.status, 0, child.stderr);
  return child.stderr.split('\n').filter((l) => l.includes('vornek_memory::backends::jsonl'));
}

test('loading: CRLF lines, blank and invalid lines, a repeated id; one warning per invalid line', async (ctx) => {
  const dir = tempDir(ctx);
  const file = path.join(dir, 'm.jsonl');
  fs.writeFileSync(file, [entryLine('a', 'first'), '', '   ', 'not json', entryLine('b', 'bee'), entryLine('a', 'second'), ''].join('\r\n'));
  const memory = await open(file);
  assert.equal(await memory.count(), 2);
  assert.deepEqual(await memory.get('a'), { id: 'a', text: 'second', metadata: null });
  assert.equal((await memory.get('b')).text, 'bee');

  const log = openingLog(file);
  const warnings = log.filter((l) => l.includes('WARN'));
  assert.equal(warnings.length, 1, log.join('\n'));
  assert.match(warnings[0], /skipping invalid JSONL line line=4 error=/);
  assert.match(log.find((l) => l.includes('DEBUG')), new RegExp(`JSONL backend initialized path=.*m\\.jsonl.* count=2$`));
});

test('no file, or an empty path: an empty back-end, and nothing is created', async (ctx) => {
  const dir = tempDir(ctx);
  const absent = path.join(dir, 'sub', 'absent.jsonl');
  for (const file of [absent, '']) assert.equal(await (await open(file)).count(), 0, JSON.stringify(file));
  // Called on a subclass, create resolves to an instance of it.
  class MyJsonl extends JsonlBackend {}
  assert.ok((await MyJsonl.create(absent)) instanceof MyJsonl);
  assert.deepEqual(fs.readdirSync(dir), []);
  assert.match(openingLog(absent).join('\n'), /JSONL backend initialized .*count=0/);
});

test('a directory rejects with an I/O error; a line that is not UTF-8 is only skipped', async (ctx) => {
  const dir = tempDir(ctx);
  await assert.rejects(JsonlBackend.create(dir), { code: 'GenericFailure', message: /^I\/O error: / });
  assert.throws(() => JsonlBackend.create(5), { code: 'StringExpected' });
  assert.throws(() => JsonlBackend.create(), { code: 'StringExpected' });

  // A crash mid-append can cut a row inside a character: the rest of the file stays readable.
  const torn = path.join(dir, 'torn.jsonl');
  fs.writeFileSync(torn, Buffer.concat([Buffer.from(entryLine('a', 'x') + '\n'), Buffer.from([0xff, 0xfe, 0x0a]),
    Buffer.from(entryLine('b', 'y') + '\n')]));
  assert.equal(await (await open(torn)).count(), 2);
  const warnings = openingLog(torn).filter((l) => l.includes('WARN'));
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /skipping invalid JSONL line line=2 error="stream did not contain valid UTF-8"/);
});

test('changes reach the file: appends, a delete to 0 bytes, a last line without its line feed, the mode kept', async (ctx) => {
  const dir = tempDir(ctx);
  const file = path.join(dir, 'm.jsonl');
  const memory = await open(file);
  assert.equal(await memory.add('a', 'one'), 'a');
  assert.equal(fs.readFileSync(file, 'utf8').split('\n').length, 2);
  assert.equal(await memory.delete('a'), true);
  assert.equal(fs.statSync(file).size, 0);

  // A crash mid-append leaves a last line without its line feed; the next append must not glue
  // onto it.
  fs.writeFileSync(file, entryLine('x', 'kept'));
  fs.chmodSync(file, 0o640);
  const reopened = await open(file);
  await reopened.add('y', 'added');
  const again = await open(file);
  assert.deepEqual([(await again.get('x')).text, (await again.get('y')).text], ['kept', 'added']);
  // A rewrite (an update) goes through a new file; it keeps the old one's mode.
  await again.add('x', 'updated');
  assert.equal(fs.statSync(file).mode & 0o777, 0o640);
  assert.equal((await (await open(file)).get('x')).text, 'updated');
  assert.deepEqual(fs.readdirSync(dir), ['m.jsonl']);
});

test('kill -9 at five random moments: every acknowledged write is in the file', { timeout: 240000 }, async (ctx) => {
  const dir = tempDir(ctx);
  const file = path.join(dir, 'big.jsonl');
  const existing = 20000;
  const lines = [];
  for (let i = 0; i < existing; i++) lines.push(entryLine(`e${i}`, `original ${i}`, { i }));
  fs.writeFileSync(file, lines.join('\n') + '\n');
  const expected = new Map();  // id -> last acknowledged text
  const lastText = (id) => expected.get(id) ?? (id.startsWith('e') ? `original ${id.slice(1)}` : undefined);
  const writer = path.join(__dirname, 'fixtures', 'memory', 'jsonl_writer.js');
  for (let round = 0; round < 5; round++) {
    const child = spawn(process.execPath, [writer, file, String(round), String(existing)],
      { env: { ...process.env, VORNEK_ADDON: addonPath }, stdio: ['ignore', 'pipe', 'inherit'] });
    ctx.after(() => child.kill('SIGKILL'));
    const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { out += chunk; });
    // The random moment counts from the first acknowledged write, so that every round has one to
    // check however slowly the child loads; a child that dies first fails the round at once.
    const acknowledging = new Promise((resolve) => child.stdout.on('data', function acked() {
      if (!out.includes('\n< ')) return;
      child.stdout.off('data', acked);
      resolve();
    }));
    await Promise.race([acknowledging, closed.then(({ code, signal }) => {
      throw new Error(`round ${round}: the writer ended (${code ?? signal}) before an acknowledged write:\n${out}`);
    })]);
    await new Promise((resolve) => setTimeout(resolve, 100 + Math.random() * 900));
    child.kill('SIGKILL');
    assert.deepEqual(await closed, { code: null, signal: 'SIGKILL' }, `round ${round}: the writer ended before the kill`);
    assert.ok(out.startsWith('ready\n'), out);
    const printed = out.split('\n').slice(1, -1).map((line) => [line[0], ...line.slice(2).split('\t')]);
    const acknowledged = printed.filter(([mark]) => mark === '<');
    assert.ok(acknowledged.length > 0, `round ${round} acknowledged nothing`);
    for (const [, id, text] of acknowledged) expected.set(id, text);
    // The write in flight at the kill may or may not have reached the file.
    const [mark, pendingId, pendingText] = printed.at(-1);
    const pending = mark === '>' ? { id: pendingId, text: pendingText } : null;

    const memory = await open(file);
    if (pending) {
      const got = (await memory.get(pending.id))?.text;
      assert.ok(got === pending.text || got === lastText(pending.id), `round ${round}: in flight ${pending.id}: ${got}`);
      if (got !== undefined) expected.set(pending.id, got);
    }
    for (const [id, text] of expected) assert.equal((await memory.get(id))?.text, text, `round ${round}: ${id}`);
    // Nothing else was lost or added: the originals and the new ids.
    const newIds = [...expected.keys()].filter((id) => id.startsWith('r')).length;
    assert.equal(await memory.count(), existing + newIds, `round ${round}`);
  }
});
