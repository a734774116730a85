/*
 * Pins the two encodings of the peer records, the compact binary form and JSON, together with the
 * texts of PeerError. Golden bytes fix the compact layout, round trips show that reading undoes
 * writing, and tables of malformed input tie each fault to its kind. Two further tests bracket the
 * memory limit on decoded collections: one with input that must be refused, one with large but
 * ordinary records that must pass. The JSON test covers the looser shapes the reader accepts as
 * well as those it refuses.
 */
#include "peer/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/compact_writer.hpp"
#include "peer/peer_error.hpp"
#include "peer/records_compact.hpp"
#include "peer/records_json.hpp"

namespace peer_records_test {

namespace {

using namespace vornek::peer;
using vornek::codec::CompactError;
using vornek::common::Uuid;
using Fault = CompactError::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Drops the record type from a read result, so that decoders of different records can share one
// function pointer type in a table. A successful read gives no error.
template <class Record>
std::optional<CompactError> error_of(const vornek::codec::CompactRead<Record>& read) {
  if (read) return std::nullopt;
  return read.error();
}

Uuid key() {
  return Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
}

TEST(PeerRecords, RequestGoldenBytes) {
  auto request = invoke_sub_workflow_request("w", {}, nullptr, std::nullopt);
  // In order: version 1, the name as length 1 and 'w', zero step ids, the input as length 4 and
  // the text "null", and tag 0 for no timeout.
  EXPECT_EQ(to_compact(request), (Bytes{0x01, 0x01, 'w', 0x00, 0x04, 'n', 'u', 'l', 'l', 0x00}));

  request.timeout_secs = 300;
  request.envelope_version = 128;
  // Integers are written seven bits at a time, lowest first, with the top bit set while more
  // follow. 128 becomes 80 01. 300 is 2 × 128 + 44, so it becomes ac 02, after the tag 01 that
  // marks the timeout as present.
  EXPECT_EQ(to_compact(request),
            (Bytes{0x80, 0x01, 0x01, 'w', 0x00, 0x04, 'n', 'u', 'l', 'l', 0x01, 0xac, 0x02}));

  // Extra bytes after the record are not part of it.
  auto bytes = to_compact(request);
  bytes.insert(bytes.end(), {0xff, 0x00, 0x13});
  EXPECT_EQ(from_compact<SubWorkflowRequest>(bytes).value(), request);

  const Uuid id = key();
  DerefRequest deref{1, id};
  // The version, then the UUID's length of 16 ahead of its raw bytes. A release request has the
  // same layout, so both are compared with these bytes.
  Bytes expected = {0x01, 0x10};
  expected.insert(expected.end(), id.bytes().begin(), id.bytes().end());
  EXPECT_EQ(to_compact(deref), expected);
  EXPECT_EQ(to_compact(ReleaseRequest{1, key()}), expected);
  // After the version come an empty state map, no result, no remote references and no error, one
  // zero byte for each.
  EXPECT_EQ(to_compact(SubWorkflowResponse{}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(to_compact(ReleaseResponse{1, false}), (Bytes{0x01, 0x00}));
  EXPECT_EQ(to_compact(DerefResponse{1, {{0x07}}}), (Bytes{0x01, 0x01, 0x07}));
}

TEST(PeerRecords, FullResponseRoundTrips) {
  SubWorkflowResponse response;
  response.envelope_version = 7;
  response.state_json["count"] = text_bytes("3");
  response.result_json = vornek::llm::ByteString{text_bytes("{\"ok\":true}")};
  response.remote_refs[key()] = {"node-a", "blob", 1'700'000'000'000};
  // A second entry whose strings are empty and whose time is zero, so that the smallest descriptor
  // is round-tripped beside a filled one.
  response.remote_refs[Uuid()] = {"", "", 0};
  response.error = "workflow error: x";
  EXPECT_EQ(from_compact<SubWorkflowResponse>(to_compact(response)).value(), response);
}

TEST(PeerRecords, DecodeFaults) {
  struct Case {
    const char* label;
    Bytes bytes;
    Fault fault;
    int record;  // 0 request, 1 deref request, 2 release response, 3 response, 4 deref response
  };
  // The five 0x80 bytes hold only zero bits and move the position to bit 35. The last byte, 0x20,
  // is 2^5, which gives 2^5 × 2^35 = 2^40.
  Bytes forged_count = {0x01, 0x01, 'w', 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};  // 2^40 step ids
  // Each row is well formed up to the byte that must fail. The version has 32 bits, so its fifth
  // byte may add only four, and 0x10 would set bit 32. The UUID row has 16 bytes behind the length
  // 15, so the length is at fault and not a lack of data. The two option rows share the same
  // bytes: the fifth is the timeout's tag in a request and the error's tag in a response.
  const Case cases[] = {
      {"empty payload", {}, Fault::UnexpectedEnd, 0},
      {"fifth version byte 0x10", {0xff, 0xff, 0xff, 0xff, 0x10}, Fault::BadVarint, 0},
      {"released byte 2", {0x01, 0x02}, Fault::BadBool, 2},
      {"UUID length 15",
       {0x01, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       Fault::BadUuidLength,
       1},
      {"a count of 2^40 with nothing behind it", forged_count, Fault::UnexpectedEnd, 0},
      {"name not UTF-8", {0x01, 0x01, 0xff, 0x00, 0x00, 0x00}, Fault::BadUtf8, 0},
      {"timeout option tag 2", {0x01, 0x00, 0x00, 0x00, 0x02}, Fault::BadOption, 0},
      {"error option tag 2", {0x01, 0x00, 0x00, 0x00, 0x02}, Fault::BadOption, 3},
      {"payload cut short", {0x01, 0x05, 'a', 'b'}, Fault::UnexpectedEnd, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<CompactError> error;
    // Generic because every record type has its own read type. A failed ASSERT in here leaves only
    // the lambda, so the check after the switch is what ends the test when no error was kept.
    auto keep = [&](auto read) {
      ASSERT_FALSE(read);
      error = read.error();
    };
    switch (c.record) {
      case 0:
        keep(from_compact<SubWorkflowRequest>(c.bytes));
        break;
      case 1:
        keep(from_compact<DerefRequest>(c.bytes));
        break;
      case 2:
        keep(from_compact<ReleaseResponse>(c.bytes));
        break;
      case 3:
        keep(from_compact<SubWorkflowResponse>(c.bytes));
        break;
      default:
        keep(from_compact<DerefResponse>(c.bytes));
        break;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.fault) << error->message();
  }
  // The trailing 0x09 is ignored, so the flag before it still reads as true.
  EXPECT_TRUE(from_compact<ReleaseResponse>(Bytes{0x01, 0x01, 0x09}).value().released);
  // The input is bytes: not being UTF-8 is for the JSON reader to find, not the decoder.
  EXPECT_EQ(from_compact<SubWorkflowRequest>(Bytes{0x01, 0x01, 'w', 0x00, 0x01, 0xff, 0x00})
                .value()
                .input_json,
            "\xff");
}

// A record whose collections would hold far more than its message: many elements in their
// shortest wire form.
TEST(PeerRecords, CollectionsLargerThanTheirMessageAllowsAreRefused) {
  SubWorkflowRequest empty_steps = invoke_sub_workflow_request("w", {}, nullptr, std::nullopt);
  // An empty string is written as its length byte alone, so about 200 kB of message would grow to
  // 6.4 MB of strings.
  empty_steps.step_ids.resize(200'000);  // 1 byte each on the wire, 32 in memory
  SubWorkflowResponse short_keys;        // 5 bytes each on the wire, 88 in memory
  for (int i = 0; i < 100'000; ++i) {
    // Writes i as three base-62 digits, 3844 being 62 × 62, so no key repeats and none merge in
    // the map. For i = 99,999 the digits are 26, 0 and 55, which gives "q0T". The five wire bytes
    // are the key's length, its three characters and the length of an empty value.
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    short_keys.state_json[{digits[i / 3844], digits[i / 62 % 62], digits[i % 62]}] = {};
  }
  struct Row {
    const char* label;
    Bytes bytes;
    std::optional<CompactError> (*decode)(const Bytes&);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Row.
  const Row rows[] = {
      {"request of empty step ids", to_compact(empty_steps),
       [](const Bytes& b) { return error_of(from_compact<SubWorkflowRequest>(b)); }},
      {"response of short distinct state keys", to_compact(short_keys),
       [](const Bytes& b) { return error_of(from_compact<SubWorkflowResponse>(b)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto error = row.decode(row.bytes);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Fault::TooLarge) << error->message();
    EXPECT_EQ(PeerError::encode(error->kind()).message(),
              "compact encoding failed: Found collections larger than their message allows");
  }
}

TEST(PeerRecords, LargeRealisticRecordsRead) {
  // The counterpart of the refusal test: the limit must weigh memory against message size and not
  // simply cap the count. Each id here has 29 characters and takes 30 bytes on the wire, close to
  // the 32 of a string object, so 20,000 of them are read.
  std::vector<std::string> steps;
  for (int i = 0; i < 20'000; ++i) steps.push_back(fmt::format("step-{:05}-fetch-user-profile", i));
  const auto request = invoke_sub_workflow_request("onboarding", steps, {{"user", 7}}, 300);
  EXPECT_EQ(from_compact<SubWorkflowRequest>(to_compact(request)).value(), request);

  SubWorkflowResponse response;
  for (int i = 0; i < 5'000; ++i)
    response.state_json[fmt::format("result_{}", i)] = text_bytes(R"({"score":0.75})");
  response.remote_refs[key()] = {"node-a", "tensor", 1'700'000'000'000};
  EXPECT_EQ(from_compact<SubWorkflowResponse>(to_compact(response)).value(), response);
}

TEST(PeerRecords, JsonForms) {
  auto request = invoke_sub_workflow_request("w", {"a", "b"}, {{"x", 1}}, std::nullopt);
  // The input is a string holding JSON text, not a nested object, hence the escaped quotes. An
  // unset timeout is written as null and not left out.
  EXPECT_EQ(to_json(request), R"({"envelope_version":1,"workflow_name":"w","step_ids":["a","b"],)"
                              R"("input_json":"{\"x\":1}","timeout_secs":null})");
  EXPECT_EQ(to_json(DerefRequest{1, key()}),
            R"({"envelope_version":1,"ref_uuid":"00112233-4455-6677-8899-aabbccddeeff"})");

  // An absent error reads as none, but result_json must be present even when it is null, as the
  // first refused row shows. State values are arrays of byte numbers: 49 is the character '1'.
  auto no_error = from_json<SubWorkflowResponse>(
      R"({"envelope_version":1,"state_json":{"k":[49]},"result_json":null,"remote_refs":{}})");
  ASSERT_TRUE(no_error) << no_error.error().message();
  EXPECT_FALSE(no_error->result_json);
  EXPECT_FALSE(no_error->error);
  EXPECT_EQ(no_error->state_json.at("k"), text_bytes("1"));

  // A record may also be an array of its fields in declaration order, and so may the descriptor
  // inside it. The result given as a string is taken as that string's bytes, and the key without
  // hyphens and in upper case equals key().
  auto as_array = from_json<SubWorkflowResponse>(
      R"([2,{},"7",{"00112233445566778899AABBCCDDEEFF":["n","t",5]},"boom"])");
  ASSERT_TRUE(as_array) << as_array.error().message();
  EXPECT_EQ(as_array->result_json->bytes, text_bytes("7"));
  EXPECT_EQ(as_array->remote_refs.at(key()).created_at_epoch_ms, 5u);
  EXPECT_EQ(as_array->error, "boom");

  // After the missing field come a state value given as a string, a reference key that is no UUID,
  // a repeated field, and text after the record. Compact input may have bytes left over; JSON may
  // not.
  const char* refused[] = {
      R"({"envelope_version":1,"state_json":{},"remote_refs":{}})",  // result_json missing
      R"({"envelope_version":1,"state_json":{"k":"1"},"result_json":null,"remote_refs":{}})",
      R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{"x":["n","t",5]}})",
      R"({"envelope_version":1,"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{}})",
      R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{}} x)",
  };
  for (const char* text : refused) EXPECT_FALSE(from_json<SubWorkflowResponse>(text)) << text;
  // Relies on the row without result_json staying first in the table.
  auto missing = from_json<SubWorkflowResponse>(refused[0]);
  EXPECT_NE(missing.error().message().find("missing field `result_json`"), std::string::npos)
      << missing.error().message();

  // A payload may be a string or an array of byte numbers; both forms must give the same record.
  EXPECT_EQ(from_json<DerefResponse>(R"({"envelope_version":1,"payload":"abc"})").value(),
            from_json<DerefResponse>(R"({"envelope_version":1,"payload":[97,98,99]})").value());
  EXPECT_TRUE(from_json<ReleaseResponse>(R"([1,true])").value().released);
  EXPECT_FALSE(from_json<ReleaseResponse>(""));
}

// Whole messages are compared, so a changed word or quote fails here. The caller's text is
// inserted as it is, and an empty one still leaves the prefix or the backquotes in place.
TEST(PeerError, Messages) {
  EXPECT_EQ(PeerError::envelope_version(2, 1).message(),
            "envelope version 2 is newer than supported 1");
  EXPECT_EQ(PeerError::unknown_step("fetch").message(), "unknown step id `fetch`");
  EXPECT_EQ(PeerError::unknown_step("").message(), "unknown step id ``");
  EXPECT_EQ(PeerError::transport("").message(), "gRPC transport error: ");
  EXPECT_EQ(PeerError::tls("failed to read CA cert x: y").message(),
            "TLS configuration error: failed to read CA cert x: y");
  EXPECT_EQ(PeerError::workflow("w").message(), "vornek workflow error: w");
  EXPECT_EQ(PeerError::encode(Fault::UnexpectedEnd).message(),
            "compact encoding failed: Hit the end of buffer, expected more data");
  EXPECT_EQ(PeerError::encode(Fault::BadBool).message(),
            "compact encoding failed: Found a bool that wasn't 0 or 1");
  EXPECT_EQ(PeerError::encode(Fault::TooLarge).message(),
            "compact encoding failed: Found collections larger than their message allows");
}

}  // namespace

}  // namespace peer_records_test
