// The system proxy of GNOME-style desktops: the org.gnome.system.proxy
// settings read and written through GSettings (dconf on a desktop session;
// GSETTINGS_BACKEND picks another store, as the tests do).
#pragma once

#include <memory>

#include "system/proxy.h"

namespace pexora::platform {

// The backend may be used from any thread: every call runs on one settings
// thread, made with the first backend. Without the schema installed each call
// fails with a text saying so.
std::shared_ptr<system::SystemProxyBackend> make_gsettings_proxy_backend();

}  // namespace pexora::platform

namespace pexora::system {
using platform::make_gsettings_proxy_backend;
}
