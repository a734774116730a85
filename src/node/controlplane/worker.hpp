#pragma once
// The worker's side of a control plane in JavaScript. `ControlPlaneWorkerConfig` is a single-use
// builder of the worker's configuration; `ControlPlaneWorker.connect` takes it over, `run` keeps
// sessions open (reconnecting after each end) and hands every accepted assignment to a JavaScript
// handler together with an `AssignmentContext`, through which the handler emits run events and
// asks for input; `shutdown` ends the run. The engine's worker session does the protocol work;
// this side converts, and calls the handler on its JavaScript thread.

namespace vornek::node::controlplane {

//! Registers the `JsAdmissionModeTag` export.
void register_admission_mode_export();
//! Declares `AssignmentContext`, `ControlPlaneWorker` and `ControlPlaneWorkerConfig` and commits
//! their member blocks.
void register_control_plane_worker();

}  // namespace vornek::node::controlplane
