// Waiting for something another thread or process does, without betting on
// how fast the machine is.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pexora::test_support {

// Polls `done` until it holds or `limit` has passed. The limit only ends a
// test that would otherwise hang: it is far beyond any wait that passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace pexora::test_support
