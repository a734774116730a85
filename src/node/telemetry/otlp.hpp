#pragma once
// The OTLP start-up function of the JavaScript surface and its transport enumeration.

namespace vornek::node::telemetry_area {

//! Export `initOtlp`: reads the options object and starts trace export over gRPC.
void register_init_otlp();
//! Export `OtlpProtocol`: the enumeration object {Grpc, HttpProto}.
void register_otlp_protocol();

}  // namespace vornek::node::telemetry_area
