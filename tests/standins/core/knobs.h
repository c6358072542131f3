// How a test steers the stand-in core: environment variables read at start and
// knobs.json in the state directory, re-read on every controller request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

struct Knobs {
  // Read once, from the environment only.
  std::optional<std::filesystem::path> state_dir;  // STANDIN_CORE_STATE_DIR
  int start_delay_ms = 0;                          // STANDIN_CORE_START_DELAY_MS
  std::optional<int> exit_code;                    // STANDIN_CORE_EXIT_CODE
  bool no_listen = false;                          // STANDIN_CORE_NO_LISTEN
  std::optional<int> crash_after_ms;               // STANDIN_CORE_CRASH_AFTER_MS
  int test_delay_ms = 0;                           // STANDIN_CORE_TEST_DELAY_MS
  std::string test_output = "stdout";              // STANDIN_CORE_TEST_OUTPUT: stdout|stderr|none
  bool no_proxy = false;                           // STANDIN_CORE_NO_PROXY
  bool require_geodata = false;                    // STANDIN_CORE_REQUIRE_GEODATA
  bool no_geodata_check = false;                   // STANDIN_CORE_NO_GEODATA_CHECK
  int controller_first_ms = 0;                     // STANDIN_CORE_CONTROLLER_FIRST_MS
  // STANDIN_CORE_NO_TUN: the TUN device cannot be made even as root (read
  // where TUN starts).

  // Read from the environment, then overridden by knobs.json on each request.
  int slow_ms = 0;                                       // slow_ms
  nlohmann::json delays = nlohmann::json::object();      // delays: name -> ms, -1 timeout, -2 error
  nlohmann::json connections = nlohmann::json::array();  // connections: file path or inline list
  std::string version = "v1.18.0-standin";               // version
  std::uint64_t upload_step = 1024;                // upload_step: added to uploadTotal per read
  std::uint64_t download_step = 4096;              // download_step
  nlohmann::json fail = nlohmann::json::object();  // fail: "METHOD /path" -> status
  bool delay_sleep = false;                        // delay_sleep: really wait the delay
  int stream_interval_ms = 1000;                   // stream_interval_ms: /traffic, /memory, /logs
};

inline constexpr std::size_t kMaxKnobBytes = 1u << 20;
inline constexpr std::size_t kMaxConnectionsBytes = 16u << 20;

Knobs knobs_from_environment();

// base with the keys of STATE_DIR/knobs.json applied (a missing or unreadable
// file changes nothing).
Knobs current_knobs(const Knobs& base);

}  // namespace standin
