// The system proxy of GNOME-style desktops: the org.gnome.system.proxy
// settings read and written through GSettings (dconf on a desktop session;
// GSETTINGS_BACKEND picks another store, as the tests do).
#pragma once

#include <memory>

#include "platform/system_proxy.h"

namespace pexora::platform {

// The store may be used from any thread: every call runs on one settings
// thread, made with the first store. Without the schema installed each call
// fails with a text saying so. make_system_proxy_store() returns this store.
std::shared_ptr<SystemProxyStore> make_gsettings_proxy_backend();

}  // namespace pexora::platform
