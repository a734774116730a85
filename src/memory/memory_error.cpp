/*
 * Builds an error's text from its kind: a fixed prefix, then the detail in text_ or zarn_;
 * NoEmbedder has no detail.
 */
#include "memory/memory_error.hpp"

namespace vornek::memory {

std::string MemoryError::message() const {
  switch (kind_) {
    case Kind::NoEmbedder:
      return "no embedding model configured \u2014 use Memory::new() instead of Memory::local()";
    case Kind::Zarn: return "ZARN error: " + (zarn_ ? zarn_->message() : std::string());
    case Kind::Embedding: return "embedding model error: " + text_;
    case Kind::NotFound: return "entry not found: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Backend: return "backend error: " + text_;
  }
  // Reached only when kind_ holds none of the values above, since every case returns.
  return text_;
}

}  // namespace vornek::memory
