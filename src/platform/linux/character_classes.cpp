// The C library's classes in a UTF-8 character locale of its own
// (newlocale, iswalnum_l), made once.
#include "platform/character_classes.h"

#include <locale.h>
#include <wctype.h>

namespace pexora::platform {
namespace {

locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (l == nullptr) l = newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
    return l;
  }();
  return loc;
}

}  // namespace

bool is_letter_or_digit(char32_t cp) {
  const locale_t loc = utf8_locale();
  return loc != nullptr && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace pexora::platform
