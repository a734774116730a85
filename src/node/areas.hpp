#pragma once

// The registration function of each area of the JavaScript surface. The central load-order
// table in registration.cpp calls them; each area defines its own in its directory.
namespace vornek::node {

namespace model_cache_area {
//! The model cache, the module's first registrations: `ModelCache` and `ProgressCallback`.
void register_model_cache_area();
}  // namespace model_cache_area

namespace controlplane {
//! The control plane: `JsRunStatus` and `ControlPlaneClient` (`ModelClient` registers apart,
//! before it).
void register_control_plane_area();
}  // namespace controlplane

namespace workflow_state {
//! Workflow state: `RegistryKey`, `SessionRefRegistry`, `StepDeserializerRegistry`,
//! `SubExecutable`, `StepOutput`, `StepRegistration`, `StateValue`, `BytesWrapper`,
//! `WorkflowSnapshot`, `PeerClient` and the area's exports.
void register_core_area();
}  // namespace workflow_state

namespace peer_area {
//! Peers: the peer token, TLS and envelope functions, `VornekPeerClient` and `VornekPeerServer`.
void register_peer_area();
}  // namespace peer_area

namespace agent_area {
//! Agents and batch completion: `AgentResult`, `runAgent`, the finish-workflow exports,
//! `runAgentWithCallback`, `BatchConfig`, `BatchResult` and the batch functions.
void register_agent_batch_area();
}  // namespace agent_area

namespace vc {
//! Voice conversion: `RvcBackend` and `VcModel`.
void register_vc_area();
}  // namespace vc

namespace music {
//! Music generation: `StableAudioBackend`, `JsStableAudioVariant`, `MusicModel`,
//! `AudioGenBackend`, `MusicgenBackend` and `JsMusicgenVariant`.
void register_music_area();
}  // namespace music

namespace types {
//! The types area, in load order: `ChatWindow`; the usage exports, `HttpClient`, the retry and
//! provider exports, the HTTP settings presets and the abstract bases `Tool`, `ImageModel`,
//! `LocalModel`, `ModelRegistry`, `StructuredOutput`; tools, usage and the built-in events:
//! `ToolCall`, `ToolDefinition`, `TokenUsage`, `RequestTiming`, `StartEvent`, `StopEvent`; the
//! token counters, `ChatMessage` and `JsRole`; `Citation`, `ReasoningTrace`, `JobHandle` and
//! `JsJobStatus`; the content inputs and `JsContentKind`.
void register_tools_usage_events();
}  // namespace types

namespace content_area {
//! Content stores: `ContentStore`.
void register_content_area();
}  // namespace content_area

namespace manager_area {
//! The model manager: `ModelManager` (its first member block).
void register_manager_area();
//! The training side of the model manager: `JsBackendHint`, the dataset classes `JsonlDataset`,
//! `RatedJsonlDataset` and `PreferenceJsonlDataset`, `JsSchedulerKind` and `JsMixedPrecision`.
void register_training_data_area();
}  // namespace manager_area

namespace persist_area {
//! Checkpoints: `WorkflowCheckpoint` and the checkpoint stores.
void register_persist_area();
}  // namespace persist_area

namespace pipeline_area {
//! Pipelines: `PipelineBuilder`, `Pipeline`, `PipelineHandler`, the stage classes, results,
//! snapshots and events, and the area's enumerations.
void register_pipeline_area();
}  // namespace pipeline_area

namespace workflow {
//! Workflows: `Workflow`, `WorkflowBuilder`, `WorkflowHandler`, `Context` and its namespaces,
//! `DynamicEvent`, the sub-step classes and the area's exports.
void register_workflow_area();
}  // namespace workflow

namespace providers_area {
//! Models: `Model` and, as they come, middleware, typed tools, the decorator classes and the
//! provider helper functions.
void register_providers_area();
}  // namespace providers_area

namespace telemetry_area {
//! Telemetry: the exporters' start-up functions, their settings and enumerations.
void register_telemetry_area();
}  // namespace telemetry_area

}  // namespace vornek::node
