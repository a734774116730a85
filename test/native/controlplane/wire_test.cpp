// The control-plane wire: records and frames against byte sequences written out by hand, the
// rejections a decoder owes, and the envelope message read strictly.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../hex_bytes.hpp"
#include "controlplane/control_plane_error.hpp"
#include "controlplane/envelope.hpp"
#include "controlplane/frames.hpp"
#include "controlplane/records.hpp"

namespace controlplane_wire_test {

namespace {

using vornek::codec::CompactError;
using vornek::common::Uuid;
using namespace vornek::controlplane;

using Bytes = std::vector<std::uint8_t>;
using Fault = CompactError::Kind;

using vornek::testing::hex;

// The UUID whose sixteen bytes are fifteen zeros and a final 1. It is the value behind `kOneHex`,
// so a change to one must be made to the other as well.
Uuid run_one() {
  Uuid::Bytes b{};
  b[15] = 1;
  return Uuid(b);
}

// A UUID as it stands on the wire: a length byte, 0x10 for 16, and then the sixteen raw bytes. The
// rows for a bad UUID length write 0f and fifteen bytes in its place.
constexpr std::string_view kOneHex = "10 00000000000000000000000000000001";

// The encoding is held as a function that returns bytes, so records going through `to_compact` and
// frames going through `encode_frame` fit in one table.
struct Golden {
  const char* name;
  std::function<Bytes()> encode;
  std::string expected;
};

// Holds the encoder to bytes written by hand. The round-trip test further down cannot replace
// this: an encoder and a decoder that share a mistake would still agree with each other.
TEST(ControlPlaneWire, EncodesTheGoldenSequences) {
  const std::string one(kOneHex);
  // A record starts with its envelope version, a frame with its variant index, and text with its
  // length. Integers are varints, seven bits to a byte with the low bits first: 300 is 2 * 128 +
  // 44, so it goes out as 44 | 0x80 = ac and then 02.
  const Golden rows[] = {
      {"ListWorkersRequest", [] { return to_compact(ListWorkersRequest{}); }, "03"},
      {"CancelWorkflowRequest",
       [] {
         return to_compact(RunIdRequest{3, run_one()});
       },
       "03 " + one},
      {"SubmitWorkflowRequest minimal",
       [] {
         // Only the name and the input are set. After version 03 come 01 77 for "w", an unset 00,
         // 04 and the four letters of null, and then six zero bytes for what was left at its
         // default.
         SubmitWorkflowRequest r;
         r.workflow_name = "w";
         r.input_json = "null";
         return to_compact(r);
       },
       "03 01 77 00 04 6e756c6c 00 00 00 00 00 00"},
      {"envelope version 300", [] { return to_compact(ListWorkersRequest{300}); }, "ac 02"},
      {"DrainWorkerRequest",
       [] {
         return to_compact(DrainWorkerRequest{3, "n", true});
       },
       "03 01 6e 01"},
      {"Drain immediate",
       [] {
         return encode_frame(ServerToWorker(DrainFrame{3, true}));
       },
       "04 03 01"},
      {"Cancel",
       [] {
         // The two leading 03 bytes mean different things: the first is the variant index of the
         // frame, the second its envelope version.
         return encode_frame(ServerToWorker(CancelFrame{3, run_one()}));
       },
       "03 03 " + one},
      {"OfferDecision taking the offer",
       [] {
         // The empty last member is what takes the offer, and it is written as option byte 00. A
         // refusal carries a `DeclineReason` there.
         return encode_frame(WorkerToServer(OfferDecisionFrame{3, run_one(), {}}));
       },
       "04 03 " + one + " 00"},
      {"Heartbeat",
       [] {
         // The float goes out as four raw little-endian bytes, not as a varint: 0.5f is
         // 0x3f000000, hence 00 00 00 3f. The 01 before it says that a load is present.
         HeartbeatFrame f;
         f.in_flight = 2;
         f.load = WorkerLoadWire{0.5f, {}, std::nullopt, 0};
         return encode_frame(WorkerToServer(f));
       },
       "01 03 02 00 00 00000000 01 0000003f 00 00 00"},
      {"Hello of a default configuration",
       [] {
         // Only `node_id` is set, so the bytes after "edge" pin the defaults of `HelloFrame`.
         // Changing a default breaks this row even when the encoder is untouched.
         HelloFrame f;
         f.node_id = "edge";
         return encode_frame(WorkerToServer(f));
       },
       "00 03 04 65646765 00 00 00 01 01 03 00 00 00 00"},
      {"AssignmentResult failed",
       [] {
         return encode_frame(WorkerToServer(
             AssignmentResultFrame{3, run_one(), "", RunOutcome::Failed, std::string("x")}));
       },
       "02 03 " + one + " 00 01 01 01 78"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.encode(), hex(row.expected)) << row.name;
}

struct Rejection {
  const char* name;
  std::string bytes;
  Fault fault;
};

TEST(ControlPlaneWire, RejectsWhatTheLayoutForbids) {
  const std::string one(kOneHex);
  const std::string run_info_tail = " 00 00 00 00 00 00 00";  // started, 3 options, output, error
  // Each row goes wrong at one chosen place. In "option byte 2" the status 04 and the start time
  // 00 are read, and then 02 is neither absent nor present. In the varint row four bytes supply 28
  // bits, which leaves room for four more, but 1f carries five.
  const Rejection run_info[] = {
      {"status 5", "03 " + one + " 05" + run_info_tail + " 00", Fault::UnknownVariant},
      {"UUID of 15 bytes", "03 0f 000000000000000000000000000001 04" + run_info_tail + " 00",
       Fault::BadUuidLength},
      {"ends in the middle", "03 " + one + " 04 00", Fault::UnexpectedEnd},
      {"empty payload", "", Fault::UnexpectedEnd},
      {"option byte 2", "03 " + one + " 04 00 02", Fault::BadOption},
      {"32-bit varint over 5 bytes", "ff ff ff ff 1f", Fault::BadVarint},
  };
  for (const auto& row : run_info) {
    auto decoded = from_compact<RunInfoWire>(hex(row.bytes));
    ASSERT_FALSE(decoded) << row.name;
    EXPECT_EQ(decoded.error().kind(), row.fault) << row.name;
  }
  // The server's frames have the indices 0 to 7, so 8 is the first unknown one. The byte ff cannot
  // occur in UTF-8 text, whatever surrounds it.
  const Rejection frames[] = {
      {"KeyResponse key option 2", "07 03 " + one + " 02", Fault::BadOption},
      {"Assignment UUID of 15 bytes", "01 03 0f 000000000000000000000000000001",
       Fault::BadUuidLength},
      {"variant 8", "08", Fault::UnknownVariant},
      {"Reject not UTF-8", "05 01 ff", Fault::BadUtf8},
  };
  for (const auto& row : frames) {
    auto decoded = decode_server_frame(hex(row.bytes));
    ASSERT_FALSE(decoded) << row.name;
    EXPECT_EQ(decoded.error().kind(), row.fault) << row.name;
  }
  // A worker whose admission index is 3.
  auto workers = from_compact<ListWorkersResponse>(hex("03 01 03 00 00 00 03"));
  // The message stops at the bad index, so the fault has to be raised on reading that byte. A
  // decoder that read on first would report `UnexpectedEnd` instead.
  ASSERT_FALSE(workers);
  EXPECT_EQ(workers.error().kind(), Fault::UnknownVariant);
}

TEST(ControlPlaneWire, DecodesAnswersAndIgnoresWhatFollows) {
  const std::string one(kOneHex);
  // After the status 04 come 2a = 42 for the start, 01 05 for a present last event, 01 01 6e for
  // "n" and a lone 00 for the absent completion. The closing ff ff belongs to no field and must
  // not fail the read.
  auto cancelled = from_compact<RunInfoWire>(
      hex("03 " + one + " 04 2a 01 05 01 01 6e 00 02 3432 01 01 65 00 ff ff"));
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->status, RunStatus::Cancelled);
  EXPECT_EQ(cancelled->started_at_ms, 42u);
  EXPECT_EQ(cancelled->last_event_at_ms, 5u);
  EXPECT_EQ(cancelled->assigned_to, "n");
  EXPECT_EQ(cancelled->completed_at_ms, std::nullopt);
  EXPECT_EQ(cancelled->output_json, "42");
  EXPECT_EQ(cancelled->error, "e");

  // A repeated map key keeps its last value; a repeated set text is stored once.
  auto workers = from_compact<ListWorkersResponse>(
      hex("03 01 03 01 6e 00 02 01 6b 01 61 01 6b 01 62 02 07 01 0000803f 02 01 78 01 78 00 "
          "00 09 00"));
  ASSERT_TRUE(workers) << workers.error().message();
  ASSERT_EQ(workers->workers.size(), 1u);
  const auto& w = workers->workers[0];
  // The map announces two entries, k to a and then k to b, so the second one wins and a single
  // entry is left.
  EXPECT_EQ(w.tags.at("k"), "b");
  EXPECT_EQ(w.tags.size(), 1u);
  EXPECT_EQ(w.admission, AdmissionMode(AdmissionReactive{}));
  EXPECT_EQ(w.in_flight, 7u);
  ASSERT_TRUE(w.load);
  EXPECT_EQ(w.load->headroom, 1.0f);
  EXPECT_EQ(w.load->reserved_set, std::set<std::string>{"x"});
  EXPECT_EQ(w.connected_at_ms, 9u);
}

// Values are compared after a full trip through encoder and decoder, with fields set away from
// their defaults so that a dropped or swapped one shows up as a difference.
TEST(ControlPlaneWire, EveryRecordAndFrameReadsBackAsWritten) {
  SubmitWorkflowRequest submit;
  submit.workflow_name = "flow";
  submit.workflow_version = 7;
  submit.input_json = R"({"a":1})";
  submit.required_tags = {"gpu", "eu"};
  submit.idempotency_key = "idem";
  submit.deadline_ms = 1u << 20;
  submit.wait_for_worker = true;
  submit.resource_hint = ResourceHintWire{512, 1.5f, 30};
  EXPECT_EQ(from_compact<SubmitWorkflowRequest>(to_compact(submit)).value(), submit);
  const RespondToInputRequest respond{3, run_one(), "req-1", R"({"ok":true})"};
  EXPECT_EQ(from_compact<RespondToInputRequest>(to_compact(respond)).value(), respond);
  const SubscribeAllRequest all{3, {"a"}};
  EXPECT_EQ(from_compact<SubscribeAllRequest>(to_compact(all)).value(), all);
  const RunEventWire event{3, run_one(), "step.done", "[1]", 99};
  EXPECT_EQ(from_compact<RunEventWire>(to_compact(event)).value(), event);

  HelloFrame hello;
  hello.node_id = "n";
  hello.capabilities = {{"llm", 2}};
  hello.tags = {{"zone", "a"}};
  hello.admission = AdmissionVramBudget{24000};
  hello.taints = {{"k", "v", TolerationEffect::PreferNoSchedule}};
  DescriptorWire descriptor;
  descriptor.name = "d";
  descriptor.ratio = 0.25f;
  descriptor.list_b = {"x"};
  descriptor.option_d = "z";
  hello.descriptors = {descriptor};
  hello.place = "eu-1";
  // The loop checks only the frames listed here, so a new kind of frame needs an entry of its own.
  // A failure prints the variant index, which tells the entries apart.
  const std::vector<WorkerToServer> outbound = {
      hello,
      HeartbeatFrame{3, 1, 0, 0, 0, WorkerLoadWire{0.75f, {}, 350, 0}},
      AssignmentResultFrame{3, run_one(), "{}", RunOutcome::Cancelled, std::nullopt},
      event,
      OfferDecisionFrame{3, run_one(), DeclineReason{3, "busy"}},
      KeyRequestFrame{3, run_one(), "openai"},
  };
  for (const auto& frame : outbound) {
    auto back = decode_worker_frame(encode_frame(frame));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, frame) << frame.index();
  }

  // A random UUID will do for the parent, since the result is compared with the same object and
  // not with fixed bytes.
  Assignment a;
  a.envelope_version = 3;
  a.run_id = run_one();
  a.parent_run_id = Uuid::new_v4();
  a.workflow_name = "flow";
  a.input_json = {'{', '}'};
  a.attempt = 2;
  // A present value between two absent ones: a decoder that lost its place in the option bytes
  // would put 2.0f in the wrong member or fail.
  a.resource_hint = ResourceHintWire{std::nullopt, 2.0f, std::nullopt};
  a.priority = 9;
  a.selector = {{"r"}, {"f"}, {"p"}};
  a.tolerations = {{"k", std::nullopt, TolerationEffect::NoSchedule}};
  const std::vector<ServerToWorker> inbound = {
      WelcomeFrame{3, Uuid::new_v4(), 3},
      a,
      Offer{3, a},
      CancelFrame{3, run_one()},
      DrainFrame{3, false},
      RejectFrame{"no"},
      InputResponseFrame{3, run_one(), "req", "\"yes\""},
      KeyResponseFrame{3, run_one(), "sk-secret", 60, 4},
  };
  for (const auto& frame : inbound) {
    auto back = decode_server_frame(encode_frame(frame));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, frame) << frame.index();
  }
}

// A message whose collections would hold far more than the message itself: many elements in
// their shortest wire form.
struct Expansion {
  const char* name;
  Bytes bytes;
  std::function<vornek::codec::CompactRead<void>(std::span<const std::uint8_t>)> decode;
};

// Drops the decoded value and keeps only success or the error, so that reads of different types
// fit the one `decode` signature.
template <class Decoded>
vornek::codec::CompactRead<void> outcome(vornek::codec::CompactRead<Decoded> read) {
  if (!read) return std::unexpected(read.error());
  return {};
}

// The messages come from the ordinary encoder and are well formed, so their size in memory is the
// one ground for refusing them. The limit has to hold for records, for frames and for collections
// nested inside a frame.
TEST(ControlPlaneWire, CollectionsLargerThanTheirMessageAllowsAreRefused) {
  ListWorkersResponse workers;
  workers.workers.resize(100'000);  // 10 bytes each on the wire
  HelloFrame taints;
  taints.taints.resize(100'000);  // 3 bytes each
  HelloFrame tags;                // 5 bytes each, 96 in memory
  for (int i = 0; i < 100'000; ++i) {
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Writes `i` as three base-62 digits, 3844 being 62 * 62: 99,999 gives 26, 0 and 55, which is
    // "q0T". The keys must differ, as equal ones would fall together in the map. Each entry takes
    // a length byte, three characters and a 00 for the empty value.
    tags.tags[{digits[i / 3844], digits[i / 62 % 62], digits[i % 62]}] = "";
  }
  Assignment required;
  required.selector.required.resize(200'000);  // 1 byte each, read inside the frame
  SubmitWorkflowRequest submit;
  submit.required_tags.resize(200'000);
  const Expansion rows[] = {
      {"ListWorkersResponse of empty workers", to_compact(workers),
       [](auto bytes) { return outcome(from_compact<ListWorkersResponse>(bytes)); }},
      {"Hello of empty taints", encode_frame(WorkerToServer(taints)),
       [](auto bytes) { return outcome(decode_worker_frame(bytes)); }},
      {"Hello of short distinct tags", encode_frame(WorkerToServer(tags)),
       [](auto bytes) { return outcome(decode_worker_frame(bytes)); }},
      {"Assignment requiring empty tags", encode_frame(ServerToWorker(required)),
       [](auto bytes) { return outcome(decode_server_frame(bytes)); }},
      {"Offer requiring empty tags", encode_frame(ServerToWorker(Offer{3, required})),
       [](auto bytes) { return outcome(decode_server_frame(bytes)); }},
      {"SubmitWorkflowRequest requiring empty tags", to_compact(submit),
       [](auto bytes) { return outcome(from_compact<SubmitWorkflowRequest>(bytes)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = row.decode(row.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), Fault::TooLarge) << read.error().message();
    EXPECT_EQ(ControlPlaneError::encode(read.error().kind()).message(),
              "compact encoding failed: Found collections larger than their message allows");
  }
}

// The counterpart of the test above: a limit drawn too tightly would refuse a list like this one,
// whose elements carry ordinary names, tags and loads.
TEST(ControlPlaneWire, ALargeRealisticWorkerListReads) {
  ListWorkersResponse list;
  for (int i = 0; i < 2'000; ++i) {
    WorkerInfoWire worker;
    worker.node_id = fmt::format("gpu-worker-{:04}.eu-west-1", i);
    worker.capabilities = {{"llm", 1}, {"embed", 1}};
    worker.tags = {{"region", "eu-west-1"}, {"gpu", "a100"}};
    worker.admission = AdmissionVramBudget{81'920};
    worker.in_flight = static_cast<std::uint32_t>(i % 4);
    worker.load = WorkerLoadWire{0.5f, {fmt::format("run-{}", i)}, 4'096, 1};
    // Too large for 32 bits, so the time also checks that the full 64-bit value survives the trip.
    worker.connected_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    list.workers.push_back(std::move(worker));
  }
  auto read = from_compact<ListWorkersResponse>(to_compact(list));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, list);
}

// The debug form may tell whether a key is present but not what it is: a present key prints as a
// redacted `Some`, an absent one as `None`. Quotes inside a text are escaped.
TEST(ControlPlaneWire, DebugFormNamesTheFrameAndHidesTheKey) {
  const auto key = debug_string(KeyResponseFrame{3, run_one(), "sk-secret", std::nullopt, 1});
  EXPECT_EQ(key,
            "KeyResponse(KeyResponse { envelope_version: 3, request_id: "
            "00000000-0000-0000-0000-000000000001, key: Some(\"<REDACTED>\"), ttl_secs: None, "
            "version: 1 })");
  EXPECT_NE(debug_string(KeyResponseFrame{3, run_one(), std::nullopt, 5, 1}).find("key: None"),
            std::string::npos);
  EXPECT_EQ(debug_string(RejectFrame{"bad \"token\""}), R"(Reject { reason: "bad \"token\"" })");
  EXPECT_EQ(debug_string(DrainFrame{3, true}),
            "Drain(DrainInstruction { envelope_version: 3, immediate: true })");
}

struct EnvelopeRow {
  const char* name;
  std::string message;
  std::optional<std::string> payload;  //!< none: the fault below
  // Compared only when `payload` is none. Rows that expect a payload leave it at its default.
  EnvelopeFault fault = EnvelopeFault::Truncated;
};

TEST(ControlPlaneWire, EnvelopeReadsFieldOneStrictly) {
  EXPECT_EQ(wrap_payload(hex("03")), hex("0a 01 03"));
  // An empty payload leaves field 1 out altogether, and the "empty message" row below reads that
  // back as an empty payload.
  EXPECT_TRUE(wrap_payload({}).empty());
  // A tag byte is the field number times 8 plus the wire type, so 0a is field 1, length-delimited.
  // The skipped fields cover a varint (10), a length-delimited one (1a), a fixed32 (25) and a
  // fixed64 (11), on both sides of field 1. 13 opens a group. The endless varint runs to eleven
  // bytes, where ten are the most a 64-bit value needs.
  const EnvelopeRow rows[] = {
      {"payload", "0a 02 0304", "0304"},
      {"empty message", "", ""},
      {"other fields skipped", "10 05 1a 01 ff 0a 01 03 25 01020304 11 0102030405060708", "03"},
      {"repeated field 1 replaces", "0a 01 01 0a 01 02", "02"},
      {"field 1 as a varint", "08 01", std::nullopt, EnvelopeFault::WrongWireType},
      {"field 1 as fixed32", "0d 01020304", std::nullopt, EnvelopeFault::WrongWireType},
      {"length past the end", "0a 05 01", std::nullopt, EnvelopeFault::Truncated},
      {"group", "13", std::nullopt, EnvelopeFault::BadWireType},
      {"endless varint", "10 ff ff ff ff ff ff ff ff ff ff 01", std::nullopt,
       EnvelopeFault::BadVarint},
  };
  for (const auto& row : rows) {
    const Bytes message = hex(row.message);
    auto payload = unwrap_payload(message);
    if (row.payload) {
      ASSERT_TRUE(payload) << row.name;
      EXPECT_EQ(Bytes(payload->begin(), payload->end()), hex(*row.payload)) << row.name;
    } else {
      ASSERT_FALSE(payload) << row.name;
      EXPECT_EQ(payload.error(), row.fault) << row.name;
    }
  }
}

}  // namespace

}  // namespace controlplane_wire_test
