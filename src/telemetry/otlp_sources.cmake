# The OTLP trace exporter. Added to the engine after every other area (the root CMakeLists
# includes this file last), so that its sources do not shift the other areas' unity batches.
target_sources(vornek_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/batch_span_processor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_exporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/otlp_settings.cpp
)
# The exporter speaks gRPC and writes protobuf's wire form; the generated library brings both
# (the messages themselves are only the tests' collector's). Only those two sources include
# their headers, so they are compiled alone.
target_link_libraries(vornek_engine PRIVATE vornek_otlp_proto)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/otlp_exporter.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/otlp_request.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
