'use strict';
// The peer functions: the token variable's name and value, the envelope version, and the TLS
// checks, which read three files in order and look at nothing inside them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath } = require('./helpers');

const vornek = require(addonPath);
const { PeerTlsError, VornekError } = vornek;

test('the peer token is read afresh at every call', () => {
  const saved = process.env.VORNEK_PEER_TOKEN;
  try {
    delete process.env.VORNEK_PEER_TOKEN;
    assert.equal(vornek.peerTokenEnv(), 'VORNEK_PEER_TOKEN');
    assert.equal(vornek.resolvePeerToken(), null);
    process.env.VORNEK_PEER_TOKEN = '';
    assert.equal(vornek.resolvePeerToken(), null);
    process.env.VORNEK_PEER_TOKEN = ' ';
    assert.equal(vornek.resolvePeerToken('ignored'), ' ');
    assert.equal(vornek.peerTokenEnv(), 'VORNEK_PEER_TOKEN');
  } finally {
    if (saved === undefined) delete process.env.VORNEK_PEER_TOKEN;
    else process.env.VORNEK_PEER_TOKEN = saved;
  }
  assert.equal(vornek.peerEnvelopeVersion(), 1);
});

test('the TLS checks read certificate, key and CA in that order and stop at the first missing', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornek-tls-'));
  try {
    const file = (name) => {
      const at = path.join(dir, name);
      fs.writeFileSync(at, 'not PEM at all');
      return at;
    };
    const [cert, key, ca] = [file('cert'), file('key'), file('ca')];
    const missing = path.join(dir, 'missing');
    const noFile = 'No such file or directory (os error 2)';
    assert.equal(vornek.loadClientTls(cert, key, ca), true);
    assert.equal(vornek.loadServerTls(cert, key, ca), true);
    const cases = [
      ['loadClientTls', [missing, missing, missing], `failed to read client cert ${missing}: ${noFile}`],
      ['loadClientTls', [cert, missing, missing], `failed to read client key ${missing}: ${noFile}`],
      ['loadClientTls', [cert, key, missing], `failed to read CA cert ${missing}: ${noFile}`],
      ['loadClientTls', ['', key, ca], `failed to read client cert : ${noFile}`],
      ['loadServerTls', [missing, key, ca], `failed to read server cert ${missing}: ${noFile}`],
      ['loadServerTls', [cert, missing, ca], `failed to read server key ${missing}: ${noFile}`],
      ['loadServerTls', [cert, key, dir], `failed to read CA cert ${dir}: Is a directory (os error 21)`],
    ];
    for (const [fn, args, text] of cases) {
      assert.throws(() => vornek[fn](...args), (error) => {
        assert.ok(error instanceof PeerTlsError && error instanceof VornekError);
        assert.equal(error.name, 'PeerTlsError');
        assert.equal(error.message, `TLS configuration error: ${text}`);
        return true;
      }, `${fn} ${text}`);
    }
    assert.throws(() => vornek.loadClientTls(cert, key), { code: 'StringExpected' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
