#include "state/direct_http_client.h"

#include <utility>

namespace pexora::state {

const px::http::Client& direct_http_client() {
  // The client's defaults; ClientOptions has no proxy unless one is given,
  // and the layer never reads the environment's proxy variables. Its users
  // read short answers of outside services, so bodies are capped lower.
  static const px::http::Client* const client = [] {
    px::http::ClientOptions options;
    options.max_response_bytes = 1 << 20;
    return new px::http::Client(std::move(options));
  }();
  return *client;
}

}  // namespace pexora::state
