// How an emitter hands an event to the front end: by default through the
// application handle (app::try_emit_event); tests put their own in its place.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pexora::events {

// Sends one event; why it could not (the shell's own text) otherwise.
using EventSender = std::function<std::expected<void, std::string>(
    std::string_view event, const nlohmann::ordered_json& payload)>;

}  // namespace pexora::events
