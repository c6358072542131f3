#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/utils/log.h"

namespace px::log {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(LogFilter, ParsesEachDirectiveForm) {
  const struct {
    std::string piece;
    std::string target;
    Level level;
  } cases[] = {
      {"info", "", Level::Info},
      {"WARN", "", Level::Warn},
      {"Off", "", Level::Off},
      {"pexora_lib", "pexora_lib", Level::Trace},
      {"pexora_lib::app=debug", "pexora_lib::app", Level::Debug},
      {"web-view.shell_2=TRACE", "web-view.shell_2", Level::Trace},
      {"noisy=off", "noisy", Level::Off},
      {"a=Error", "a", Level::Error},
      {"3", "3", Level::Trace},
  };
  for (const auto& c : cases) {
    const auto directive = Filter::parse_directive(c.piece);
    ASSERT_TRUE(directive.has_value()) << c.piece << ": " << directive.error();
    EXPECT_EQ(directive->target, c.target) << c.piece;
    EXPECT_EQ(directive->level, c.level) << c.piece;
  }
}

TEST(LogFilter, RejectsMalformedDirectivesWithAReason) {
  const struct {
    std::string piece;
    std::string reason;
  } cases[] = {
      {"foo bar", "' '"},
      {" info", "' '"},
      {"foo=", "missing level"},
      {"=info", "empty target"},
      {"=", "empty target"},
      {"foo=verbose", "unknown level `verbose`"},
      {"foo=3", "unknown level `3`"},
      {"a=b=c", "unknown level `b=c`"},
      {"a/b=info", "'/'"},
      {"caf\xc3\xa9", "0xC3"},
  };
  for (const auto& [piece, reason] : cases) {
    const auto directive = Filter::parse_directive(piece);
    ASSERT_FALSE(directive.has_value()) << piece;
    EXPECT_THAT(directive.error(), HasSubstr(reason)) << piece;
  }
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  const struct {
    std::string filter;
    Level level;
    std::string target;
    bool admitted;
  } cases[] = {
      {"", Level::Error, "pexora_lib::app", false},
      {"info", Level::Error, "anything", true},
      {"info", Level::Info, "anything", true},
      {"info", Level::Debug, "anything", false},
      {"INFO,webview_shell=info", Level::Info, "webview_shell::ipc", true},
      {"TRACE,webview_shell=info", Level::Debug, "webview_shell::ipc", false},
      {"TRACE,webview_shell=info", Level::Debug, "pexora_lib::app", true},
      {"warn,pexora_lib::app=debug", Level::Debug, "pexora_lib::app::dispatcher", true},
      {"warn,pexora_lib::app=debug", Level::Info, "pexora_lib::utils", false},
      {"warn,pexora_lib::app=debug", Level::Warn, "pexora_lib::utils", true},
      {"pexora_lib", Level::Trace, "pexora_lib::app", true},
      {"pexora_lib", Level::Error, "curl", false},
      {"trace,noisy=off", Level::Error, "noisy::inner", false},
      {"trace,noisy=off", Level::Trace, "quiet", true},
      {"info,a=debug,a::b=error", Level::Debug, "a::b::c", false},
      {"info,a=debug,a::b=error", Level::Error, "a::b", true},
      {"info,a=debug,a::b=error", Level::Debug, "a::c", true},
      {"a::b=trace", Level::Error, "a", false},
      // The later of two equal targets overrides the earlier.
      {"a=debug,a=error", Level::Warn, "a", false},
      {"a=error,a=debug", Level::Debug, "a", true},
      {"trace", Level::Off, "a", false},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse_strict(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.admitted)
        << c.filter << " / " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  const std::pair<std::string, Level> cases[] = {
      {"", Level::Off},      {"error", Level::Error},        {"warn,a=trace", Level::Trace},
      {"a=off", Level::Off}, {"debug,b=info", Level::Debug}, {"pexora_lib", Level::Trace},
  };
  for (const auto& [text, level] : cases) {
    const auto filter = Filter::parse_strict(text);
    ASSERT_TRUE(filter.has_value()) << text;
    EXPECT_EQ(filter->max_level(), level) << text;
  }
}

TEST(LogFilter, StrictParsingDropsEmptyPiecesAndFailsOnAnyBadOne) {
  const auto filter = Filter::parse_strict(",info,,a::b=debug,");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  ASSERT_EQ(filter->directives().size(), 2u);
  EXPECT_EQ(filter->directives()[0].target, "");
  EXPECT_EQ(filter->directives()[1].target, "a::b");
  EXPECT_EQ(filter->directives()[1].level, Level::Debug);

  const auto only_commas = Filter::parse_strict(",,");
  ASSERT_TRUE(only_commas.has_value());
  EXPECT_THAT(only_commas->directives(), IsEmpty());

  const auto bad = Filter::parse_strict("info,a b=debug,c=trace");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), HasSubstr("`a b=debug`"));
  EXPECT_THAT(bad.error(), HasSubstr("' '"));
}

TEST(LogFilter, LenientParsingReportsAndSkipsBadPieces) {
  std::vector<std::pair<std::string, std::string>> errors;
  const Filter filter =
      Filter::parse_lenient("info,bad dir,=x,a=debug", [&](std::string_view p, std::string_view r) {
        errors.emplace_back(std::string(p), std::string(r));
      });
  ASSERT_EQ(filter.directives().size(), 2u);
  EXPECT_TRUE(filter.enabled(Level::Debug, "a::b"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "b"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].first, "bad dir");
  EXPECT_THAT(errors[0].second, HasSubstr("' '"));
  EXPECT_EQ(errors[1].first, "=x");
  EXPECT_THAT(errors[1].second, HasSubstr("empty target"));
}

}  // namespace
}  // namespace px::log
