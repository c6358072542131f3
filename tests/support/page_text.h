// What the page receives for a body's failure, read back as text by the
// tests that call a body directly: an error record's JSON text, or a
// rejection's plain text.
#pragma once

#include <string>

#include "app/args.h"

namespace pexora::test_support {

inline std::string page_text(const px::AppError& error) {
  return app::to_rejection(error).get<std::string>();
}

inline std::string page_text(const app::Rejection& rejection) {
  return app::to_rejection(rejection).get<std::string>();
}

}  // namespace pexora::test_support
