#pragma once
// What HttpClient::send_streaming answers: the status and header lines as HttpResponse has them,
// and the body still to be read.

#include <cstdint>

#include "llm/http/byte_stream.hpp"
#include "llm/http/http_headers.hpp"

namespace vornek::llm {

struct HttpStreamingResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;  //!< as HttpResponse::headers
  //! The body's data, trailers left out; a failure while reading is one error item.
  ByteStream body;
};

}  // namespace vornek::llm
