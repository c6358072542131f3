// One running instance per user: the first start becomes the instance and
// listens; a later start hands its arguments to it and ends. Only a start of
// the same user is listened to.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pexora::platform {

// What a later start hands over.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;

  // The start handed its arguments to the running instance.
  struct Forwarded {};
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, Forwarded>;

  virtual ~SingleInstance() = default;

  // Serves second starts on a thread of its own; the handler runs there.
  virtual void serve(Handler handler) = 0;
  // Second starts refused so far because they came from another user.
  virtual int refused_peers() const = 0;
};

// Becomes the instance of the program called name (its bundle identifier)
// for the current user, or hands self to the one running. The failure text
// says why neither could be done.
std::expected<SingleInstance::Acquired, std::string> acquire_single_instance(
    std::string_view name, const SecondStart& self);

}  // namespace pexora::platform
