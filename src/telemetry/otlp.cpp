#include "telemetry/otlp.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "telemetry/global.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/otlp_layer.hpp"
#include "telemetry/otlp_settings.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/trace.hpp"
#include "telemetry/utf8.hpp"

namespace vornek::telemetry {

namespace {

constexpr std::string_view kOtlpTarget = "vornek_telemetry::exporters::otlp";

// The current pipeline, registered process-wide: it keeps the pipeline alive while another
// exporter (Langfuse) holds the slot, until the next init_otlp replaces it.
std::mutex otlp_current_mutex;
std::shared_ptr<OtlpPipeline> otlp_current;

void otlp_write_stdout(std::string_view line) {
  // Standard output is buffered: the line is written and flushed under the stream's lock, so
  // that lines of different threads do not interleave and none waits in the buffer.
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// The subscriber used when none was installed: the filter from VORNEK_LOG, "info" when that is
// unset or unusable, lines on standard output.
std::shared_ptr<Subscriber> otlp_own_subscriber() {
  SubscriberOptions options;
  const char* value = std::getenv("VORNEK_LOG");
  std::optional<LogFilter> filter;
  if (value != nullptr && valid_utf8(value)) {
    if (auto parsed = LogFilter::parse(value)) filter = std::move(*parsed);
  }
  options.filter = filter ? std::move(*filter) : *LogFilter::parse("info");
  options.console.colour = ConsoleFormatter::colour_from_environment();
  options.console.writer = otlp_write_stdout;
  return std::make_shared<Subscriber>(std::move(options));
}

}  // namespace

std::expected<void, OtlpError> init_otlp(OtlpConfig config) {
  if (config.protocol == OtlpProtocol::HttpProto)
    return std::unexpected(OtlpError(OtlpError::Kind::HttpTransport));
  if (config.headers && !config.headers->empty())
    VORNEK_WARN(kOtlpTarget,
                "OtlpConfig.headers is set but Vornek's gRPC exporter does not forward headers; "
                "use OtlpProtocol::HttpProto for header-based auth");
  config.headers.reset();

  auto settings = read_otlp_settings(config.endpoint, process_env());
  if (!settings) return std::unexpected(std::move(settings.error()));
  for (const auto& key : settings->skipped_metadata_keys)
    VORNEK_WARN(kOtlpTarget, "otlp: header entry skipped: invalid key or control character",
                field("key", key));

  auto sink = make_otlp_grpc_exporter(settings->parsed, std::move(settings->metadata),
                                      settings->export_timeout, std::move(config.service_name));
  auto pipeline = std::make_shared<OtlpPipeline>(std::move(sink), *settings);
  std::shared_ptr<OtlpPipeline> replaced;
  {
    std::lock_guard lock(otlp_current_mutex);
    replaced = std::exchange(otlp_current, pipeline);
  }
  auto layer = make_otlp_layer(std::move(pipeline));
  if (reload_handle_installed()) {
    // The outcome does not matter: a slot that cannot be changed leaves the old exporter.
    (void)set_exporter_layer(std::move(layer));
  } else {
    auto subscriber = otlp_own_subscriber();
    subscriber->set_exporter_layer(std::move(layer));
    (void)set_global_default(std::move(subscriber));
  }
  // `replaced` lets go here, after the slot changed: its worker then sends what it holds.
  return {};
}

}  // namespace vornek::telemetry
