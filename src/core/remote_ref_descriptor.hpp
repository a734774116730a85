#pragma once
// RemoteRefDescriptor: what a node knows of a session reference whose object lives on another
// node. Its JSON form is in remote_ref_codec.hpp.

#include <cstdint>
#include <string>

namespace vornek::core {

//! An object that stays on node `origin_node_id` and has to be fetched from there. The field
//! order is the one the record encodings use.
struct RemoteRefDescriptor {
  std::string origin_node_id;
  std::string type_tag;  //!< names the decoder of the object's bytes
  //! When the node that holds the object described it, in milliseconds since the Unix epoch.
  std::uint64_t created_at_epoch_ms = 0;

  friend bool operator==(const RemoteRefDescriptor&, const RemoteRefDescriptor&) = default;
};

}  // namespace vornek::core
