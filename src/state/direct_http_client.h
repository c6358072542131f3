// The process's HTTP client that uses no proxy at all (neither a configured
// one nor the system's): created on first use, never freed, shared by the
// lookups that must see the machine's own network.
#pragma once

#include "px/utils/http.h"

namespace pexora::state {

const px::http::Client& direct_http_client();

}  // namespace pexora::state
