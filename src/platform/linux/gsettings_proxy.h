// The system proxy of GNOME-style desktops: the org.gnome.system.proxy
// settings read and written through GSettings (dconf on a desktop session;
// GSETTINGS_BACKEND picks another store, as the tests do).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.h"

namespace pexora::platform {

// GNOME's ignore-hosts takes host names, "*.domain" patterns, addresses and
// CIDR ranges, not the Windows forms the bypass list is written in. A write
// turns "a.*", "a.b.*" and "a.b.c.*" into "a.0.0.0/8", "a.b.0.0/16" and
// "a.b.c.0/24" and leaves "<local>" out (GNOME has no form for names without
// a dot); a read turns such ranges back, so the list reads as written.
// Every other entry passes unchanged, empty ones are dropped.
std::vector<std::string> gnome_ignore_hosts(std::string_view bypass);  // entries joined by ';'
std::string bypass_from_gnome(const std::vector<std::string>& hosts);  // joined by ';'

// The store may be used from any thread: every call runs on one settings
// thread, made with the first store. Without the schema installed each call
// fails with a text saying so. make_system_proxy_store() returns this store.
std::shared_ptr<SystemProxyStore> make_gsettings_proxy_backend();

}  // namespace pexora::platform
