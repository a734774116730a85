#pragma once
// The target that the pipeline engine's spans and events carry (what `VORNEK_LOG` directives
// match): a run, its stages and their loops log under one name.

namespace vornek::pipeline {

inline constexpr const char* kPipelineTarget = "vornek_pipeline::pipeline";

}  // namespace vornek::pipeline
