/*
 * Builds a failure's display text from a fixed prefix for its kind and the stored detail, except
 * for the unavailable engine, whose text is fixed.
 */
#include "llm/llamacpp/llamacpp_error.hpp"

namespace vornek::llm::llamacpp {

std::string LlamaCppError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions:
      return "llama.cpp invalid options: " + detail_;
    case Kind::ModelLoad:
      return "llama.cpp model load failed: " + detail_;
    case Kind::Inference:
      return "llama.cpp inference failed: " + detail_;
    case Kind::EngineNotAvailable:
      return "llama.cpp engine not available: compile with the `engine` feature";
    case Kind::AdapterFailed:
      return "llama.cpp adapter mount failed: " + detail_;
  }
  // Reached only if kind_ holds none of the listed values.
  return detail_;
}

}  // namespace vornek::llm::llamacpp
