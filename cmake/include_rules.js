'use strict';
// The include rules of the sources under src/, checked by every build (target
// vornek_include_check); a broken rule fails the build with the path that breaks it.
//
// Asio (<asio.hpp>, <asio/...>) and <nlohmann/json.hpp> are the heaviest headers we use: each
// costs one to three seconds of every translation unit that includes it, before the templates it
// brings are instantiated again there. Headers name their types through the forward declarations
// instead (runtime/asio_fwd.hpp, <nlohmann/json_fwd.hpp>), and the .cpp files that use them
// include them. The rules:
//
// 1. Only the headers listed in `heavyHeaders` below may bring one of them in, directly or through
//    another header; each entry says why it needs to.
// 2. Even a listed header stays narrow: it may reach at most `widest` of the .cpp files under
//    src/ (directly or through other headers), a share that grows with the code.
//
// Usage: node cmake/include_rules.js <source root>
const fs = require('node:fs');
const path = require('node:path');

const heavyHeaders = {
  'controlplane/client.hpp': 'the control-plane client\'s event and workflow-call records hold JSON values, for the client and its tests',
  'controlplane/worker_session.hpp': 'the worker session\'s handler answers and input requests are JSON values, for the session and its tests',
  'node/peer/conversions.hpp': 'the peer clients\' request and answer objects hold JSON values, for the two clients',
  'node/peer/peer_calls.hpp': 'the peer calls shared by the gRPC and HTTP clients, for those two',
  'runtime/runtime_asio.hpp': 'the runtime internals that drive Asio, for the runtime sources',
  'runtime/hooked_executor.hpp': 'the executor that wraps resumed tasks, for the runtime sources',
  'runtime/host_loop_executor.hpp': 'the executor of loops hosted by another thread, for the runtime sources',
  'napi/async_iterator.hpp': 'the coroutine steps of native async iterators, for their makers',
  'codec/record.hpp': 'the record codec: its field tables read and write JSON values in templates',
  'codec/shape.hpp': 'the shapes of kinds, written from the record codec\'s tables, for the checkers of replies that describe them',
  'codec/text_kinds_codec.hpp': 'UUID and time-stamp kinds of the record codec, for the records that hold them',
  'llm/wire/anthropic_codec.hpp': 'the field tables of the Anthropic reply records, for their decoder and its tests',
  'llm/wire/fal_codec.hpp': 'the field tables of the fal records, for their decoder and its tests',
  'llm/wire/oai_tool_call_codec.hpp': 'the field tables of OpenAI-style tool calls, for the records that hold them',
  'llm/wire/openai.hpp': 'OpenAI-family reply records hold JSON values; for the providers that read them',
  'llm/wire/openai_codec.hpp': 'the codec tables of those records, for their readers and tests',
  'llm/wire/gemini.hpp': 'Gemini reply records hold JSON values; for the Gemini provider and files store',
  'llm/wire/gemini_codec.hpp': 'the codec tables of those records, for their readers and tests',
  'llm/content/content_codec.hpp': 'the content records\' codec tables, for the files that read or write them',
  'llm/content/js_content_codec.hpp': 'the codec tables of the JavaScript-side content parts, for their readers',
  'llm/token_usage_codec.hpp': 'the usage and timing tables, for every record that holds one and its reader',
  'llm/embedding_response_codec.hpp': 'the embedding response table, for the readers of an embedding answer given as JSON',
  'llm/completion_codec.hpp': 'the reasoning and citation tables, for their readers and tests',
  'llm/model_info_codec.hpp': 'the capability and price tables, for their readers and tests',
  'llm/complete_request_codec.hpp': 'the model-server request tables, for their reader and tests',
  'controlplane/model_server/records_codec.hpp': 'the model-server records\' codec tables, for their reader, writer and tests',
  'llm/pause_reason_codec.hpp': 'the pause reason table, for the history records that hold one',
  'llm/model_records_codec.hpp': 'the model request, response and stream chunk tables, for their readers, writers and tests',
  'llm/media/media_codec.hpp': 'the media record tables, for the results that hold them, their readers and tests',
  'llm/compute/compute_codec.hpp': 'the capability request tables, for their JSON forms and tests',
  'core/remote_ref_codec.hpp': 'the field table of remote reference descriptors, for the peer readers of them',
  'telemetry/langfuse_exporter.hpp': 'Langfuse events are JSON values built at span close; for the exporter, its start-up and tests',
  'persist/serialized_event_codec.hpp': 'the field table of a checkpoint\'s pending events, for the checkpoint readers',
  'node/workflow/handle_members.hpp': 'the member coroutines the two run handles share, for their member files',
};
const widestShare = 0.15;

// The protobuf and gRPC headers (and the code generated from our .proto files) are heavier still
// and are listed for no header at all: only the exporter's .cpp files include them.
const isHeavy = (name) =>
  name === 'asio.hpp' || name.startsWith('asio/') || name === 'nlohmann/json.hpp' ||
  name.startsWith('grpcpp/') || name.startsWith('grpc/') || name.startsWith('google/protobuf/') ||
  name.endsWith('.pb.h');

// libtorch's headers (<torch/...>, <ATen/...>, <c10/...>) cost ~20 s and 1 GB per translation
// unit, and they link only into vornek_torch.so: only the sources of that library, under
// src/tensor/torch/, src/train/torch/, src/audio/music/torch/ and src/audio/vc/torch/, may
// include them or the headers there. Everything else reaches libtorch through the plain
// interfaces of tensor/torch_api.hpp, train/train_torch_api.hpp, audio/music/music_torch_api.hpp
// and audio/vc/vc_torch_api.hpp.
const torchDirs = ['tensor/torch/', 'train/torch/', 'audio/music/torch/', 'audio/vc/torch/'];
const inTorchDir = (name) => torchDirs.some((dir) => name.startsWith(dir));
const isTorchHeader = (name) =>
  name.startsWith('torch/') || name.startsWith('ATen/') || name.startsWith('c10/') ||
  name.startsWith('caffe2/') || inTorchDir(name);

const root = path.resolve(process.argv[2] || path.join(__dirname, '..'));
const src = path.join(root, 'src');

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return walk(full);
    return /\.(hpp|cpp)$/.test(entry.name) ? [path.relative(src, full)] : [];
  });
}

const files = walk(src).sort();
const known = new Set(files);
const includePattern = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/;

// For each file: the project headers it includes (src-relative) and the heavy headers it names.
const graph = new Map();
for (const file of files) {
  const local = [];
  const heavy = [];
  for (const line of fs.readFileSync(path.join(src, file), 'utf8').split('\n')) {
    const match = includePattern.exec(line);
    if (!match) continue;
    const [, delimiter, name] = match;
    if (isHeavy(name)) {
      heavy.push(name);
      continue;
    }
    const beside = path.normalize(path.join(path.dirname(file), name));
    if (delimiter === '"' && known.has(beside)) local.push(beside);
    else if (known.has(name)) local.push(name);
  }
  graph.set(file, { local, heavy });
}

// The heavy header that `file` brings in, if it does: one it includes or one a listed header
// includes.
function heavyOf(file) {
  const { local, heavy } = graph.get(file);
  if (heavy.length > 0) return heavy[0];
  for (const next of local) if (next in heavyHeaders) return heavyOf(next);
  return null;
}

// Every header a file includes, directly or not.
const closureMemo = new Map();
function closure(file) {
  if (closureMemo.has(file)) return closureMemo.get(file);
  const seen = new Set();
  const stack = [...graph.get(file).local];
  while (stack.length > 0) {
    const next = stack.pop();
    if (seen.has(next)) continue;
    seen.add(next);
    stack.push(...graph.get(next).local);
  }
  closureMemo.set(file, seen);
  return seen;
}

const problems = [];
for (const file of files) {
  if (inTorchDir(file)) continue;
  for (const line of fs.readFileSync(path.join(src, file), 'utf8').split('\n')) {
    const match = includePattern.exec(line);
    if (match && isTorchHeader(match[2])) {
      problems.push(
        `src/${file} includes <${match[2]}>: libtorch's headers and the headers under ` +
          `src/${torchDirs.join(' and src/')} are for the sources of vornek_torch.so alone; use ` +
          'tensor/torch_api.hpp, train/train_torch_api.hpp or audio/music/music_torch_api.hpp.',
      );
    }
  }
}

const sources = files.filter((file) => file.endsWith('.cpp'));
const reached = (header) => sources.filter((source) => closure(source).has(header));

// Rule 1, reported where it breaks: an unlisted header that includes a heavy header, or a listed
// one (the headers that include it in turn need no report of their own).
for (const file of files) {
  if (!file.endsWith('.hpp') || file in heavyHeaders) continue;
  const { local, heavy } = graph.get(file);
  const causes = [
    ...heavy.map((name) => `<${name}>`),
    ...local.filter((next) => next in heavyHeaders).map((next) => `${next} (${heavyOf(next)})`),
  ];
  if (causes.length === 0) continue;
  problems.push(
    `src/${file} includes ${causes.join(', ')}, which then costs each of the ` +
      `${reached(file).length} .cpp files that include it.\n  Name the types through ` +
      'runtime/asio_fwd.hpp or <nlohmann/json_fwd.hpp> and include the full header in the .cpp ' +
      'files that need it, or list the header with its reason in heavyHeaders of ' +
      'cmake/include_rules.js.',
  );
}

const widest = Math.max(1, Math.floor(sources.length * widestShare));
for (const header of Object.keys(heavyHeaders)) {
  if (!known.has(header)) {
    problems.push(`cmake/include_rules.js lists src/${header}, which does not exist.`);
    continue;
  }
  const includers = reached(header);
  if (includers.length > widest) {
    problems.push(
      `src/${header} reaches ${includers.length} of the ${sources.length} .cpp files under src/; ` +
        `a header that brings Asio or nlohmann/json.hpp may reach at most ${widest} ` +
        `(${widestShare * 100}%).\n  Move what the others need into a lighter header.`,
    );
  }
}

if (problems.length > 0) {
  console.error(`include rules broken:\n${problems.map((p) => `- ${p}`).join('\n')}`);
  process.exit(1);
}
