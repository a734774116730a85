/*
 * Makes handle ids with 60 random bits: 16 hex digits, one fixed.
 */
#include "llm/stores/store_handle_id.hpp"

#include "common/uuid.hpp"

namespace vornek::llm {

std::string new_store_handle_id() {
  return "vornek_" + common::Uuid::new_v4().to_simple().substr(0, 16);
}

}  // namespace vornek::llm
