#pragma once
// The field table of RemoteRefDescriptor for the record codec: the object
// {"origin_node_id", "type_tag", "created_at_epoch_ms"}, all three required, or the array of the
// three in that order. Include it only where descriptors are read or written as JSON: it brings
// in codec/record.hpp.

#include "codec/record.hpp"
#include "core/remote_ref_descriptor.hpp"

namespace vornek::core {

constexpr auto codec_record(std::type_identity<RemoteRefDescriptor>) {
  using namespace codec::fields;
  using R = RemoteRefDescriptor;
  return record("RemoteRefDescriptor", field("origin_node_id", &R::origin_node_id),
                field("type_tag", &R::type_tag),
                field("created_at_epoch_ms", &R::created_at_epoch_ms));
}

}  // namespace vornek::core
