#include "tensor/pth/pth_checkpoint.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "pth_writer.hpp"
#include "tensor/dtype.hpp"

namespace pth_checkpoint_test {

namespace fs = std::filesystem;
using vornek::tensor::Dtype;
using vornek::tensor::PthCheckpoint;
using vornek::tensor::testing::PickleOps;
using vornek::tensor::testing::pth_archive;
using vornek::tensor::testing::PthPlace;
using vornek::tensor::testing::PthRecord;
using vornek::tensor::testing::PthWriter;

std::vector<float> iota(std::size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 0.0f);
  return values;
}

std::vector<float> floats_of(const vornek::tensor::PthTensor& tensor) {
  return vornek::tensor::floats_of_bytes(tensor.dtype, tensor.bytes).value();
}

// The error of opening `archive`, or of listing its top-level tensors when it opens.
std::string failure_of(const std::vector<std::uint8_t>& archive) {
  const auto checkpoint = PthCheckpoint::from_bytes(archive);
  if (!checkpoint) return checkpoint.error();
  const auto names = checkpoint->tensor_names();
  return names ? "" : names.error();
}

std::vector<std::uint8_t> pickle_archive(PickleOps ops) {
  return pth_archive(ops.bytes);
}

TEST(PthCheckpoint, FloatTensorsReadBackExactly) {
  // Values every one of the three types holds exactly, and their extremes.
  const std::vector<float> values = {0.0f, -1.5f, 0.25f, 1024.0f, -65504.0f, 3.0f};
  for (const Dtype dtype : {Dtype::F32, Dtype::F16, Dtype::BF16}) {
    SCOPED_TRACE(std::string(vornek::tensor::dtype_name(dtype)));
    PthWriter writer;
    writer.tensor("w", dtype, {2, 3}, values);
    const auto checkpoint = PthCheckpoint::from_bytes(writer.archive());
    ASSERT_TRUE(checkpoint) << checkpoint.error();
    const auto tensor = checkpoint->read("w");
    ASSERT_TRUE(tensor) << tensor.error();
    EXPECT_EQ(tensor->dtype, dtype);
    EXPECT_EQ(tensor->shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(tensor->bytes, vornek::tensor::float_bytes_as(dtype, values));
  }
}

TEST(PthCheckpoint, ViewsOfOneStorageCopyOutTheirOwnElements) {
  // One storage 0 … 11 seen as a (4, 3) matrix, and views of it at offsets and strides.
  PthWriter writer;
  const std::string key = writer.storage(Dtype::F32, iota(12));
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::int64_t offset;
    std::vector<std::int64_t> strides;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"matrix", {4, 3}, 0, {}, iota(12)},
      {"transposed", {3, 4}, 0, {1, 3}, {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}},
      {"tail_rows", {2, 3}, 6, {}, {6, 7, 8, 9, 10, 11}},
      {"middle_column", {4}, 1, {3}, {1, 4, 7, 10}},
      {"transposed_block", {2, 2}, 4, {1, 3}, {4, 7, 5, 8}},
      {"broadcast_row", {2, 3}, 3, {0, 1}, {3, 4, 5, 3, 4, 5}},
      {"scalar", {}, 11, {}, {11}},
      {"empty", {0, 3}, 12, {}, {}},
  };
  for (const auto& c : cases) writer.tensor(c.name, key, c.shape, c.offset, c.strides);
  const auto checkpoint = PthCheckpoint::from_bytes(writer.archive());
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tensor = checkpoint->read(c.name);
    ASSERT_TRUE(tensor) << tensor.error();
    EXPECT_EQ(tensor->shape, c.shape);
    EXPECT_EQ(floats_of(*tensor), c.expected);
  }
}

TEST(PthCheckpoint, ManyTensorsShareOneStorageOnDisk) {
  // As the model fixtures are written: a hundred same-shaped weights over one storage.
  PthWriter writer;
  const std::string key = writer.storage(Dtype::F32, iota(256 * 256));
  for (int i = 0; i < 100; ++i) writer.tensor("layer." + std::to_string(i), key, {256, 256});
  const auto archive = writer.archive();
  EXPECT_LT(archive.size(), 256u * 256u * 4u + 64u * 1024u);
  const auto checkpoint = PthCheckpoint::from_bytes(archive);
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  ASSERT_EQ(checkpoint->tensor_names().value().size(), 100u);
  const auto last = checkpoint->read("layer.99");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(floats_of(*last), iota(256 * 256));
}

// The same archive with every entry deflated (torch.save stores them; other zip writers may
// not), through libzip's writer.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& stored, const fs::path& path) {
  zip_t* in = zip_open_from_source(
      zip_source_buffer_create(stored.data(), stored.size(), 0, nullptr), ZIP_RDONLY, nullptr);
  zip_t* out = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  std::vector<std::vector<std::uint8_t>> contents;  // alive until zip_close writes them
  for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(in, static_cast<zip_uint64_t>(i), 0, &stat);
    auto& bytes = contents.emplace_back(stat.size);
    zip_file_t* file = zip_fopen_index(in, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    const zip_int64_t added = zip_file_add(
        out, stat.name, zip_source_buffer(out, bytes.data(), bytes.size(), 0), ZIP_FL_ENC_RAW);
    zip_set_file_compression(out, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 9);
  }
  zip_close(out);
  zip_discard(in);
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(PthCheckpoint, DeflatedEntriesReadLikeStoredOnes) {
  PthWriter writer;
  const std::string key = writer.storage(Dtype::F32, iota(12));
  writer.tensor("tail", key, {2, 3}, 6);
  writer.tensor("transposed", key, {3, 4}, 0, {1, 3});
  const vornek::testing::TempDir dir("vornek-pth");
  const fs::path path = dir.file("deflated.pth");
  const auto archive = deflated(writer.archive(), path);
  fs::remove(path);
  const auto checkpoint = PthCheckpoint::from_bytes(archive);
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  const auto tail = checkpoint->read("tail");
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(floats_of(*tail), (std::vector<float>{6, 7, 8, 9, 10, 11}));
  const auto transposed = checkpoint->read("transposed");
  ASSERT_TRUE(transposed) << transposed.error();
  EXPECT_EQ(floats_of(*transposed), (std::vector<float>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
}

TEST(PthCheckpoint, NestedStateBesideOtherEntries) {
  PthWriter writer;
  writer.state_key = "model";
  writer.integer("sr", 40000, PthPlace::Outer);
  writer.text("version", "v2", PthPlace::Outer);
  writer.object("args", "argparse", "Namespace", PthPlace::Outer);
  // Pickle order, not sorted order; entries that are no tensor are skipped.
  writer.tensor("dec.b", Dtype::F32, {2}, std::vector<float>{1, 2});
  writer.integer("num_batches_tracked", 7);
  writer.tensor("dec.a", Dtype::F16, {1}, std::vector<float>{3});
  writer.object("hparams", "argparse", "Namespace");
  writer.tensor("emb", Dtype::BF16, {1, 1}, std::vector<float>{4});

  const vornek::testing::TempDir dir("vornek-pth");
  const fs::path path = dir.file("nested.pth");
  writer.write(path);
  const auto checkpoint = PthCheckpoint::open(path);
  fs::remove(path);
  ASSERT_TRUE(checkpoint) << checkpoint.error();

  const auto names = checkpoint->tensor_names("model");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"dec.b", "dec.a", "emb"}));
  const auto top_level = checkpoint->tensor_names();
  ASSERT_TRUE(top_level) << top_level.error();
  EXPECT_TRUE(top_level->empty());
  const auto tensor = checkpoint->read("dec.a", "model");
  ASSERT_TRUE(tensor) << tensor.error();
  EXPECT_EQ(floats_of(*tensor), std::vector<float>{3});

  struct Failure {
    const char* key;
    const char* name;  // empty: the failure of listing the mapping under `key`
    const char* error;
  };
  const Failure failures[] = {
      {"args", "",
       "entry \"args\" is built by the unsupported global argparse.Namespace, not a "
       "mapping"},
      {"sr", "", "entry \"sr\" is an integer, not a mapping"},
      {"weight", "", "no entry \"weight\" in the checkpoint"},
      {"model", "num_batches_tracked", "entry \"num_batches_tracked\" is an integer, not a tensor"},
      {"model", "hparams",
       "entry \"hparams\" is built by the unsupported global argparse.Namespace, not a tensor"},
      {"model", "dec.c", "no entry \"dec.c\""},
      {"", "dec.a", "no entry \"dec.a\""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(f.key) + " " + f.name);
    const std::string error = std::string(f.name).empty() ? checkpoint->tensor_names(f.key).error()
                                                          : checkpoint->read(f.name, f.key).error();
    EXPECT_EQ(error, f.error);
  }
}

// os.system called with a text: the pickle that would run a command on a reader that calls
// globals.
PickleOps& os_system(PickleOps& ops) {
  return ops.global("os", "system").text("touch /tmp/vornek_pth_pwned").op(0x85).op('R');
}

TEST(PthCheckpoint, UnknownGlobalsStayInertAndAreNamed) {
  PickleOps top;
  os_system(top.proto()).stop();
  EXPECT_EQ(failure_of(pickle_archive(top)),
            "the checkpoint's top-level object is built by the unsupported global os.system, not "
            "a mapping");

  // An OrderedDict whose entries reach os.system as the value itself, as the tensor that
  // _rebuild_parameter wraps, and as a tensor's storage.
  PickleOps ops;
  ops.proto().global("collections", "OrderedDict").op(')').op('R').mark();
  os_system(ops.text("value"));
  os_system(ops.text("parameter").global("torch._utils", "_rebuild_parameter").mark());
  ops.op(0x89).global("collections", "OrderedDict").op(')').op('R').op('t').op('R');
  os_system(ops.text("storage").global("torch._utils", "_rebuild_tensor_v2").mark());
  ops.integer(0).integer(1).op(0x85).integer(1).op(0x85).op(0x89).op('N').op('t').op('R');
  ops.op('u').stop();
  const auto checkpoint = PthCheckpoint::from_bytes(pickle_archive(ops));
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  const auto names = checkpoint->tensor_names();
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"parameter", "storage"}));
  EXPECT_EQ(checkpoint->read("value").error(),
            "entry \"value\" is built by the unsupported global os.system, not a tensor");
  for (const char* name : {"parameter", "storage"}) {
    EXPECT_EQ(checkpoint->read(name).error(),
              "tensor \"" + std::string(name) + "\" is built by the unsupported global os.system");
  }
  EXPECT_FALSE(fs::exists("/tmp/vornek_pth_pwned"));
}

TEST(PthCheckpoint, OpcodesOfLaterProtocols) {
  // Protocol 4 as Python's pickler writes it (FRAME, SHORT_BINUNICODE, MEMOIZE, STACK_GLOBAL),
  // the tensor's offset as a LONG1, and beside it a list of the other values protocols 3 to 5
  // add.
  PickleOps ops;
  ops.proto(4).op(0x95).little(std::uint64_t{0});
  const auto short_text = [&](std::string_view text) {
    ops.op(0x8c).op(static_cast<std::uint8_t>(text.size())).raw(text).op(0x94);
  };
  const auto stack_global = [&](std::string_view module, std::string_view name) {
    short_text(module);
    short_text(name);
    ops.op(0x93).op(0x94);
  };
  stack_global("collections", "OrderedDict");  // memo 0, 1 and 2
  ops.op(')').op('R').op(0x94);
  short_text("w");
  stack_global("torch._utils", "_rebuild_tensor_v2");
  ops.mark().mark();
  short_text("storage");
  stack_global("torch", "HalfStorage");
  short_text("0");
  short_text("cpu");
  ops.integer(2).op('t').op('Q');
  ops.op(0x8a).op(1).op(1).integer(1).op(0x85).integer(1).op(0x85).op(0x89);
  ops.get(2).op(')').op('R').op('t').op('R').op('s');

  short_text("extras");
  ops.mark().op('G');
  for (const std::uint8_t byte : {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}) ops.op(byte);  // 1.5
  ops.op(0x8a).op(1).op(0xfe);                                                  // -2
  ops.op('C').op(2).raw("ab").op('B').little(std::uint32_t{1}).raw("x");
  ops.op(0x8e).little(std::uint64_t{1}).raw("y").op(0x96).little(std::uint64_t{0});
  ops.op(0x8f).mark().integer(1).integer(2).op(0x90);
  ops.mark().integer(3).op(0x91);
  stack_global("argparse", "Namespace");
  ops.op(')').op(0x81);
  stack_global("argparse", "Namespace");
  ops.op(')').op('}').op(0x92).op('l').op('s').stop();

  const std::vector<PthRecord> records = {
      {"0", vornek::tensor::float_bytes_as(Dtype::F16, std::vector<float>{1, -2})}};
  const auto checkpoint = PthCheckpoint::from_bytes(pth_archive(ops.bytes, records));
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  EXPECT_EQ(checkpoint->tensor_names().value(), std::vector<std::string>{"w"});
  const auto tensor = checkpoint->read("w");
  ASSERT_TRUE(tensor) << tensor.error();
  EXPECT_EQ(tensor->dtype, Dtype::F16);
  EXPECT_EQ(floats_of(*tensor), std::vector<float>{-2});
  EXPECT_EQ(checkpoint->tensor_names("extras").error(),
            "entry \"extras\" is a list, not a mapping");
}

TEST(PthCheckpoint, ArchivesThatAreNoCheckpoint) {
  PthWriter writer;
  writer.tensor("w", Dtype::F32, {4}, iota(4));
  const auto good = writer.archive();
  auto cut = good;
  cut.resize(good.size() / 2);
  auto flipped = good;
  flipped[64 + 10] ^= 0x01;  // inside the pickle (its local header is padded to 64): a CRC mismatch
  // torch.save's legacy format: a bare pickle (its magic number, protocol 2), no archive.
  const std::vector<std::uint8_t> legacy = {0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c, 0x46};
  const std::vector<std::uint8_t> pickle = writer.pickle();
  const auto entries = [&](std::vector<std::string> names) {
    std::vector<vornek::tensor::testing::ZipEntry> out;
    for (auto& name : names) out.push_back({std::move(name), pickle});
    return vornek::tensor::testing::zip_stored(out);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"legacy", legacy, "not a zip checkpoint (legacy torch.save format is not supported)"},
      {"empty", {}, "not a zip checkpoint (legacy torch.save format is not supported)"},
      {"cut", cut, "corrupt zip archive (truncated, or no central directory)"},
      {"flipped", flipped, "archive/data.pkl: CRC error"},
      {"no_directory", entries({"data.pkl"}), "the archive holds no <archive>/data.pkl"},
      {"too_deep", entries({"a/b/data.pkl"}), "the archive holds no <archive>/data.pkl"},
      {"two", entries({"a/data.pkl", "b/data.pkl"}),
       "the archive holds more than one <archive>/data.pkl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.bytes), c.error);
  }

  const vornek::testing::TempDir dir("vornek-pth");
  const fs::path path = dir.file("legacy.pth");
  vornek::tensor::testing::write_bytes(path, legacy);
  const auto opened = PthCheckpoint::open(path);
  fs::remove(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "not a zip checkpoint (legacy torch.save format is not supported)");
}

TEST(PthCheckpoint, HostilePicklesAreRefused) {
  const auto repeated = [](std::size_t count, std::uint8_t op) {
    PickleOps ops;
    ops.proto();
    if (op == 0x85) ops.op(')');
    for (std::size_t i = 0; i < count; ++i) ops.op(op);
    return ops.stop();
  };
  struct Case {
    const char* name;
    PickleOps ops;
    const char* error;
  };
  const Case cases[] = {
      {"protocol 0 INT", PickleOps().proto().raw("I1\n").stop(),
       "pickle: opcode 0x49 (INT, a text opcode of protocol 0) is not supported at byte 2"},
      {"protocol 0 PUT", PickleOps().proto().op('}').raw("p0\n").stop(),
       "pickle: opcode 0x70 (PUT, a text opcode of protocol 0) is not supported at byte 3"},
      {"out-of-band buffer", PickleOps().proto(5).op(0x97).stop(),
       "pickle: opcode 0x97 (NEXT_BUFFER, an out-of-band buffer) is not supported at byte 2"},
      {"unknown opcode", PickleOps().proto().op(0xff), "pickle: unknown opcode 0xff at byte 2"},
      {"protocol 6", PickleOps().proto(6).op('}').stop(),
       "pickle: protocol 6 is not supported (2 to 5 are) at byte 0"},
      {"LONG4 past the end", PickleOps().proto().op(0x8b).little(std::int32_t{1000}).raw("ab"),
       "pickle: LONG4 needs 1000 bytes, 2 left at byte 2"},
      {"LONG1 of 9 bytes", PickleOps().proto().op(0x8a).op(9).raw("123456789").stop(),
       "pickle: LONG1 integer wider than 64 bits at byte 2"},
      {"BINUNICODE past the end", PickleOps().proto().op('X').little(0xFFFFFFFFu).raw("abc"),
       "pickle: BINUNICODE needs 4294967295 bytes, 3 left at byte 2"},
      {"BINBYTES8 past the end", PickleOps().proto(4).op(0x8e).little(~std::uint64_t{0}),
       "pickle: BINBYTES8 needs 18446744073709551615 bytes, 0 left at byte 2"},
      {"negative BINSTRING", PickleOps().proto().op('T').little(std::int32_t{-1}).stop(),
       "pickle: BINSTRING has a negative length at byte 2"},
      {"text not UTF-8", PickleOps().proto().op(0x8c).op(1).op(0xC3).stop(),
       "pickle: SHORT_BINUNICODE is not UTF-8 at byte 2"},
      {"tuples nested too deep", repeated(1001, 0x85),
       "pickle: containers nested deeper than 1000 at byte 1003"},
      {"marks nested too deep", repeated(1001, '('),
       "pickle: MARKs nested deeper than 1000 at byte 1002"},
      {"get of an unset memo entry", PickleOps().proto().op('N').get(5).stop(),
       "pickle: memo entry 5 was never stored at byte 3"},
      {"append to nothing", PickleOps().proto().op('N').op('a').stop(),
       "pickle: stack underflow at byte 3"},
      {"pop below the mark", PickleOps().proto().op('N').mark().op('a').stop(),
       "pickle: stack underflow at byte 4"},
      {"no STOP", PickleOps().proto().op('}'), "pickle: the pickle ends before STOP at byte 3"},
      {"append to a dict", PickleOps().proto().op('}').op('N').op('a').stop(),
       "pickle: APPEND to a mapping at byte 4"},
      {"calling an integer", PickleOps().proto().integer(1).op(')').op('R').stop(),
       "pickle: REDUCE of an integer, which cannot be called at byte 5"},
      {"persistent id of a text", PickleOps().proto().text("x").op('Q').stop(),
       "pickle: persistent id is not a storage record at byte 8"},
      {"storage of an unknown type",
       PickleOps()
           .proto()
           .mark()
           .text("storage")
           .global("os", "system")
           .text("0")
           .text("cpu")
           .integer(1)
           .op('t')
           .op('Q')
           .stop(),
       "pickle: storage type is the global os.system, not a torch storage type at byte 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(pickle_archive(c.ops)), c.error);
  }
}

TEST(PthCheckpoint, SelfHoldingContainersAreHarmless) {
  // A dict that maps to itself and a list that holds itself: no cycle of ownership, no loop.
  PickleOps ops;
  ops.proto().op('}').put(0).text("self").get(0).op('s');
  ops.text("list").op(']').put(1).get(1).op('a').op('s').stop();
  const auto checkpoint = PthCheckpoint::from_bytes(pickle_archive(ops));
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  EXPECT_EQ(checkpoint->tensor_names("self").value(), std::vector<std::string>{});
  EXPECT_EQ(checkpoint->tensor_names("list").error(), "entry \"list\" is a list, not a mapping");
}

TEST(PthCheckpoint, KeysSetAgainReplaceTheirValueInPlace) {
  // As in a Python dict: the first position stays, the last value wins; the key may be the same
  // text object (BINGET, as the writer memoizes) or an equal one.
  PthWriter writer;
  writer.integer("a", 1);
  writer.tensor("b", Dtype::F32, {1}, std::vector<float>{2});
  writer.tensor("a", Dtype::F32, {1}, std::vector<float>{3});
  const auto checkpoint = PthCheckpoint::from_bytes(writer.archive());
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  EXPECT_EQ(checkpoint->tensor_names().value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(floats_of(checkpoint->read("a").value()), std::vector<float>{3});

  PickleOps ops;
  ops.proto().op('}').mark().text("k").integer(1).text("z").op('}').text("k").op('}');
  ops.op('u').stop();
  const auto equal_key = PthCheckpoint::from_bytes(pickle_archive(ops));
  ASSERT_TRUE(equal_key) << equal_key.error();
  const auto nested = equal_key->tensor_names("k");
  EXPECT_TRUE(nested) << nested.error();
}

TEST(PthCheckpoint, ViewsAndRecordsThatDisagree) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::int64_t offset;
    std::vector<std::int64_t> strides;
    const char* error;  // of opening when it starts with "pickle:", else of reading
  };
  const Case cases[] = {
      {"past the end", {2, 3}, 1, {}, "the view reaches past its storage of 6 elements (offset 1)"},
      {"offset past the end",
       {1},
       6,
       {},
       "the view reaches past its storage of 6 elements (offset 6)"},
      {"stride past the end",
       {2},
       0,
       {6},
       "the view reaches past its storage of 6 elements (offset 0)"},
      {"stride overflowing",
       {3},
       0,
       {INT64_MAX},
       "the view reaches past its storage of 6 elements (offset 0)"},
      // A few hundred bytes that would ask for 256 MiB (or, larger, more than the machine has).
      {"repeating one element",
       {1ll << 26},
       0,
       {0},
       "the view holds 67108864 elements, more than the 6 of its storage"},
      {"repeating past a 64-bit byte count",
       {1ll << 31, 1ll << 31},
       0,
       {0, 0},
       "the view holds 4611686018427387904 elements, more than the 6 of its storage"},
      {"negative stride", {2}, 0, {-1}, "pickle: negative tensor stride at byte 164"},
      {"negative size", {-2}, 0, {1}, "pickle: negative tensor size at byte 164"},
      {"element count overflowing",
       {1ll << 40, 1ll << 40},
       0,
       {0, 0},
       "pickle: tensor element count overflows at byte 181"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PthWriter writer;
    writer.tensor("w", writer.storage(Dtype::F32, iota(6)), c.shape, c.offset, c.strides);
    const auto checkpoint = PthCheckpoint::from_bytes(writer.archive());
    if (std::string(c.error).starts_with("pickle:")) {
      ASSERT_FALSE(checkpoint);
      EXPECT_EQ(checkpoint.error(), c.error);
      continue;
    }
    ASSERT_TRUE(checkpoint) << checkpoint.error();
    const auto tensor = checkpoint->read("w");
    ASSERT_FALSE(tensor);
    EXPECT_EQ(tensor.error(), c.error);
  }

  // The pickle's storage claims 6 floats; the records hold 5, or are missing.
  PthWriter writer;
  writer.tensor("w", writer.storage(Dtype::F32, iota(6)), {2});
  const auto short_record = vornek::tensor::float_bytes_as(Dtype::F32, iota(5));
  const std::vector<PthRecord> records = {{"0", short_record}};
  const auto shortened = PthCheckpoint::from_bytes(pth_archive(writer.pickle(), records));
  ASSERT_TRUE(shortened) << shortened.error();
  EXPECT_EQ(shortened->read("w").error(),
            "storage record \"0\" holds 20 bytes, not the 24 of 6 elements of 4 bytes");
  const auto missing = PthCheckpoint::from_bytes(pth_archive(writer.pickle()));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->read("w").error(), "storage record \"0\" is missing");
}

}  // namespace pth_checkpoint_test
