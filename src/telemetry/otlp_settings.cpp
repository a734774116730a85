/*
 * Gathers the exporter's settings from an endpoint argument and environment variables, and decides
 * from the sampler settings whether a trace is kept. Variables are read through the EnvLookup
 * passed in, which process_env ties to the real environment. A malformed endpoint or a set
 * compression variable ends the reading with an OtlpError, whose message() makes the text.
 * Unreadable numbers and unknown sampler names leave the defaults in place, and unusable headers
 * are listed as skipped while the rest are kept.
 */
#include "telemetry/otlp_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/ascii_case.hpp"
#include "common/hex_digit.hpp"
#include "common/percent_encoding.hpp"
#include "telemetry/otlp.hpp"

namespace vornek::telemetry {

namespace {

bool otlp_is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool otlp_is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Strips spaces and tabs only. The result points into the caller's text, and is empty when that is
// all blanks.
std::string_view otlp_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A positive integer variable; anything else keeps the default.
template <class T>
std::optional<T> otlp_number(const EnvLookup& env, std::string_view name, bool allow_zero) {
  auto value = env(name);
  if (!value) return std::nullopt;
  std::string_view text = otlp_trim(*value);
  std::uint64_t number = 0;
  // from_chars accepts no leading blanks or plus sign, and for an unsigned type no minus sign,
  // which is why the text is trimmed first.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text has to be the number: "5s" stops at the "s" and is refused.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (number == 0 && !allow_zero) return std::nullopt;
  // Without this a value too large for T would wrap in the cast; 4294967296 would become 0 for a
  // 32-bit type.
  if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(number);
}

// The first of two variables that is set.
std::optional<std::string> otlp_either(const EnvLookup& env, std::string_view first,
                                       std::string_view second) {
  // A variable set to an empty text still counts as set and hides the second one.
  if (auto value = env(first)) return value;
  return env(second);
}

OtlpSampler otlp_read_sampler(const EnvLookup& env) {
  OtlpSampler sampler;
  auto name = env("OTEL_TRACES_SAMPLER");
  if (!name) return sampler;
  // Names are matched without regard to case or surrounding blanks; one that matches none of the
  // branches keeps the sampler's default.
  std::string kind = common::ascii_lowered(otlp_trim(*name));
  bool ratio = false;
  if (kind == "always_on") {
    sampler.kind = SamplerKind::AlwaysOn;
  } else if (kind == "always_off") {
    sampler.kind = SamplerKind::AlwaysOff;
  } else if (kind == "traceidratio") {
    sampler.kind = SamplerKind::TraceIdRatio, ratio = true;
  } else if (kind == "parentbased_always_off") {
    sampler.kind = SamplerKind::ParentBasedAlwaysOff;
  } else if (kind == "parentbased_traceidratio") {
    sampler.kind = SamplerKind::ParentBasedTraceIdRatio, ratio = true;
  }
  if (ratio) {
    // A missing or unreadable ratio, or one outside [0, 1], samples everything.
    sampler.ratio = 1.0;
    if (auto arg = env("OTEL_TRACES_SAMPLER_ARG")) {
      // strtod needs a terminated string, which a view does not promise.
      std::string text(otlp_trim(*arg));
      char* end = nullptr;
      double value = std::strtod(text.c_str(), &end);
      // Trailing characters, as in "0.25x", are refused, and so is NaN, since it fails both
      // comparisons.
      if (!text.empty() && end == text.c_str() + text.size() && value >= 0.0 && value <= 1.0)
        sampler.ratio = value;
    }
  }
  return sampler;
}

}  // namespace

// The name is copied to get a terminated string for getenv, and the value is copied so that it
// does not depend on the environment's storage afterwards.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// The parser stores an IPv6 host without its brackets, so they are put back here to keep the
// address apart from the port: "::1" and 4317 give "[::1]:4317".
std::string OtlpEndpoint::target() const {
  std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return host_text + ":" + std::to_string(port);
}

std::expected<OtlpEndpoint, std::string> parse_otlp_endpoint(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (uri.empty() || colon == std::string_view::npos || colon == 0 || !otlp_is_alpha(uri[0]))
    return std::unexpected(std::string("invalid format"));
  // Runs over the whole text, path included. The cast matters where char is signed: bytes from
  // 0x80 up would otherwise be negative and count as control characters.
  for (char c : uri)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>')
      return std::unexpected(std::string("invalid uri character"));
  std::string scheme = common::ascii_lowered(uri.substr(0, colon));
  for (char c : scheme)
    if (!otlp_is_alpha(c) && !otlp_is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected(std::string("invalid scheme"));
  // This turns away an address without a scheme: "localhost:4317" has "localhost" before its
  // colon, but "431" where "://" belongs.
  if (uri.substr(colon, 3) != "://") return std::unexpected(std::string("invalid format"));
  // The scheme sets the port, 80 or 443, which stands unless the authority names one.
  OtlpEndpoint endpoint;
  if (scheme == "http") {
    endpoint.tls = false, endpoint.port = 80;
  } else if (scheme == "https") {
    endpoint.tls = true, endpoint.port = 443;
  } else {
    return std::unexpected(std::string("unsupported scheme"));
  }
  std::string_view rest = uri.substr(colon + 3);
  // If none of these characters is found, end is npos and the authority is all the rest.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(std::string("invalid authority"));
  std::string_view host = authority, port;
  // Brackets mark an IPv6 address, whose own colons must not be taken for the one before the port.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid authority"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid authority"));
      port = after.substr(1);
      if (port.empty()) return std::unexpected(std::string("invalid port"));
    }
    for (char c : host)
      if (!otlp_is_digit(c) && common::hex_digit_value(c) < 0 && c != ':' && c != '.')
        return std::unexpected(std::string("invalid authority"));
  } else {
    // An IPv6 address without brackets is split at its last colon and then fails the character
    // check: "::1" leaves ":" as the host.
    std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
      if (port.empty()) return std::unexpected(std::string("invalid port"));
    }
    for (char c : host)
      if (!otlp_is_alpha(c) && !otlp_is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~')
        return std::unexpected(std::string("invalid authority"));
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  // Empty here means that no port was given, as a colon with nothing after it has already been
  // refused. The number is read into a wider type so that 65536 is seen as out of range instead of
  // wrapping to 0.
  if (!port.empty()) {
    unsigned number = 0;
    auto [last, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc{} || last != port.data() + port.size() || number > 65535)
      return std::unexpected(std::string("invalid port"));
    endpoint.port = static_cast<std::uint16_t>(number);
  }
  endpoint.host = std::string(host);
  return endpoint;
}

// The parent argument carries the parent's own decision, or nothing when there is none to follow.
// The plain kinds ignore it; the parent-based ones obey it and use their own rule only without it.
bool OtlpSampler::sample(std::optional<bool> parent, std::uint64_t trace_id_low) const {
  auto by_ratio = [&] {
    // Settling the ends first keeps the product below strictly under 2^63 and above zero, where
    // its conversion to an integer is defined.
    if (ratio >= 1.0) return true;
    if (ratio <= 0.0) return false;
    // The lower 63 bits of the trace identifier against the ratio's share of them, so that
    // every process agrees about one trace.
    auto bound = static_cast<std::uint64_t>(ratio * 9223372036854775808.0);
    // The shift leaves a number under 2^63. With a ratio of 0.25 the bound is 2^61, so a quarter
    // of the possible values pass.
    return (trace_id_low >> 1) < bound;
  };
  switch (kind) {
    case SamplerKind::AlwaysOn:
      return true;
    case SamplerKind::AlwaysOff:
      return false;
    case SamplerKind::TraceIdRatio:
      return by_ratio();
    case SamplerKind::ParentBasedAlwaysOn:
      return parent.value_or(true);
    case SamplerKind::ParentBasedAlwaysOff:
      return parent.value_or(false);
    case SamplerKind::ParentBasedTraceIdRatio:
      return parent ? *parent : by_ratio();
  }
  return true;
}

// Reads comma-separated key=value entries and appends to both lists without clearing them.
// "Api-Key=a%20b,,x" adds the pair "api-key" and "a b", passes over the empty entry, and adds an
// empty name to skipped for "x".
void parse_otlp_headers(std::string_view text,
                        std::vector<std::pair<std::string, std::string>>& metadata,
                        std::vector<std::string>& skipped) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    // The split comes before percent-decoding, so a value can carry a comma written as %2C.
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    entry = otlp_trim(entry);
    if (entry.empty()) continue;
    // The first equals sign divides the entry; later ones belong to the value, so "a=b=c" has the
    // value "b=c".
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // No key at all: nothing that can be named without showing what may be a secret.
      skipped.emplace_back();
      continue;
    }
    // gRPC metadata keys are lower case; HTTP/2 header names are case-insensitive anyway.
    std::string key =
        common::ascii_lowered(common::percent_decode_lenient(otlp_trim(entry.substr(0, equals))));
    std::string value = common::percent_decode_lenient(otlp_trim(entry.substr(equals + 1)));
    // Names that start with "grpc-" are reserved for gRPC itself. The checks look at the decoded
    // text, so a control character written as an escape is caught too.
    bool good_key = !key.empty() && !key.starts_with("grpc-");
    for (char c : key)
      if (!otlp_is_alpha(c) && !otlp_is_digit(c) && c != '-' && c != '_' && c != '.')
        good_key = false;
    bool good_value = true;
    for (char c : value)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) good_value = false;
    if (!good_key || !good_value) {
      // Only the key is recorded; the value may be a secret.
      skipped.push_back(std::move(key));
      continue;
    }
    metadata.emplace_back(std::move(key), std::move(value));
  }
}

std::expected<OtlpSettings, OtlpError> read_otlp_settings(std::string_view endpoint,
                                                          const EnvLookup& env) {
  OtlpSettings settings;
  // The argument wins over the environment, the traces variable over the general one, and the
  // local default comes last. The text is not trimmed, so blanks around it make the parser refuse
  // it.
  if (!endpoint.empty()) {
    settings.endpoint = std::string(endpoint);
  } else if (auto value = otlp_either(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                                      "OTEL_EXPORTER_OTLP_ENDPOINT");
             value && !value->empty()) {
    settings.endpoint = *value;
  } else {
    settings.endpoint = "http://localhost:4317";
  }
  auto parsed = parse_otlp_endpoint(settings.endpoint);
  if (!parsed)
    return std::unexpected(
        OtlpError(OtlpError::Kind::InvalidUri, settings.endpoint, parsed.error()));
  settings.parsed = std::move(*parsed);

  if (auto compression = otlp_either(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
                                     "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    // These two names get an error that names the feature, "gzip-grpc" for "gzip"; any other set
    // value, even an empty one, is reported as unsupported.
    if (*compression == "gzip" || *compression == "zstd")
      return std::unexpected(
          OtlpError(OtlpError::Kind::CompressionComponent, *compression + "-grpc", *compression));
    return std::unexpected(OtlpError(OtlpError::Kind::UnsupportedCompression, *compression));
  }

  // The general variable is read only when the traces one is unset. If the traces one is set but
  // unreadable, the default timeout stays.
  if (auto timeout =
          env("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")
              ? otlp_number<std::uint32_t>(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", true)
              : otlp_number<std::uint32_t>(env, "OTEL_EXPORTER_OTLP_TIMEOUT", true))
    settings.export_timeout = std::chrono::milliseconds(*timeout);
  if (auto queue = otlp_number<std::uint32_t>(env, "OTEL_BSP_MAX_QUEUE_SIZE", false))
    settings.max_queue_size = *queue;
  if (auto batch = otlp_number<std::uint32_t>(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", false))
    settings.max_export_batch_size = *batch;
  // A batch can be no larger than the queue that feeds it, so this must follow both reads: a queue
  // of 100 with a batch of 512 gives batches of 100.
  if (settings.max_export_batch_size > settings.max_queue_size)
    settings.max_export_batch_size = settings.max_queue_size;
  if (auto delay = otlp_number<std::uint32_t>(env, "OTEL_BSP_SCHEDULE_DELAY", true))
    settings.schedule_delay = std::chrono::milliseconds(*delay);
  settings.sampler = otlp_read_sampler(env);
  // Zero is accepted for the three limits, unlike for the queue and batch sizes.
  if (auto limit = otlp_number<std::uint32_t>(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", true))
    settings.attribute_count_limit = *limit;
  if (auto limit = otlp_number<std::uint32_t>(env, "OTEL_SPAN_EVENT_COUNT_LIMIT", true))
    settings.event_count_limit = *limit;
  if (auto limit = otlp_number<std::uint32_t>(env, "OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", true))
    settings.event_attribute_count_limit = *limit;

  if (auto headers =
          otlp_either(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"))
    parse_otlp_headers(*headers, settings.metadata, settings.skipped_metadata_keys);
  return settings;
}

std::string OtlpError::message() const {
  switch (kind_) {
    case Kind::HttpTransport:
      return "Vornek was built without the `otlp-http` feature; rebuild with --features otlp-http "
             "or set protocol = grpc";
    case Kind::InvalidUri:
      return "invalid URI " + first_ + ". Reason " + second_;
    case Kind::CompressionComponent:
      return "feature '" + first_ + "' is required to use the compression algorithm '" + second_ +
             "'";
    case Kind::UnsupportedCompression:
      return "unsupported compression algorithm '" + first_ + "'";
  }
  return {};
}

}  // namespace vornek::telemetry
