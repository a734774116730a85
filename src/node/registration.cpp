#include "node/registration.hpp"

#include "node/areas.hpp"
#include "node/controlplane/model_client.hpp"
#include "node/errors/error_classes.hpp"
#include "node/types/native_serializer.hpp"
#include "node/version.hpp"
#include "telemetry/global.hpp"

namespace vornek::node {
namespace {

using AreaRegistration = void (*)();

// Logging comes up with the module: filter from VORNEK_LOG, colour per NO_COLOR. A failure
// (another subscriber was installed first) must not stop the module from loading.
void install_logging() {
  (void)telemetry::install_global_subscriber();
}

// The order here is the order of the module's exports, and of the member blocks of classes
// that several areas extend. Each area adds its registration function at its place.
constexpr AreaRegistration kLoadOrder[] = {
    model_cache_area::register_model_cache_area,
    controlplane::register_model_client,
    controlplane::register_control_plane_area,
    register_version_export,
    vc::register_vc_area,
    errors::register_error_class_hook,
    workflow_state::register_core_area,
    install_logging,
    peer_area::register_peer_area,
    agent_area::register_agent_batch_area,
    music::register_music_area,
    types::install_default_native_serializer,
    types::register_tools_usage_events,
    content_area::register_content_area,
    manager_area::register_manager_area,
    manager_area::register_training_data_area,
    persist_area::register_persist_area,
    pipeline_area::register_pipeline_area,
    workflow::register_workflow_area,
    providers_area::register_providers_area,
    telemetry_area::register_telemetry_area,
};

}  // namespace

void register_all() {
  for (AreaRegistration area : kLoadOrder) area();
}

}  // namespace vornek::node
