#pragma once
// What the gRPC clients of the peer and model-server services share: the text of a failed call's
// status, and the wait for a new channel's connection. gRPC's own headers stay in the .cpp file.

#include <memory>
#include <string>
#include <string_view>

#include "runtime/asio_fwd.hpp"

namespace grpc {
class Channel;
}

namespace vornek::peer {

//! "code: '{description}'", then ", message: " and the message quoted when there is one; the
//! description is the status code's fixed sentence ("Some requested entity was not found").
std::string grpc_status_text(int code, std::string_view message);

//! Waits until the channel's connection is made (true) or has failed once (false). The waits
//! are the process's completion thread's (common/grpc_completion_thread.hpp): no worker thread
//! blocks.
runtime::Awaitable<bool> wait_connected(std::shared_ptr<grpc::Channel> channel);

}  // namespace vornek::peer
