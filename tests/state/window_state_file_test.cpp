// The window-state file: the text written, what a start takes of a file,
// and that nothing of a damaged or foreign one is applied.
#include "state/window_state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace pexora::state {

void PrintTo(const WindowPlacement& p, std::ostream* os) {
  *os << "{size ";
  if (p.size)
    *os << p.size->width << "x" << p.size->height;
  else
    *os << "none";
  *os << ", position ";
  if (p.position)
    *os << p.position->x << "," << p.position->y;
  else
    *os << "none";
  *os << (p.maximized ? ", maximized}" : "}");
}

namespace {

namespace fs = std::filesystem;
using Size = WindowPlacement::Size;
using Position = WindowPlacement::Position;

TEST(WindowStateFile, WritesTheTenFieldsAndReadsBackWhatAStartApplies) {
  const WindowGeometry geometry{900, 650, -40, 25, true, true, false};
  EXPECT_EQ(window_state_text(geometry),
            R"({"main":{"width":900,"height":650,"x":-40,"y":25,"prev_x":-40,"prev_y":25,)"
            R"("maximized":true,"visible":true,"decorated":false,"fullscreen":false}})");

  test_support::TempDir temp("px-window-state");
  // The folder is made on the way; a second save replaces the first.
  const fs::path file = temp.path() / "com.core.Trovadex" / kWindowStateFileName;
  ASSERT_TRUE(save_window_state(file, {300, 200, 0, 0, false, true, true}).has_value());
  ASSERT_TRUE(save_window_state(file, geometry).has_value());
  EXPECT_EQ(load_window_state(file), (WindowPlacement{Size{900, 650}, Position{-40, 25}, true}));
}

TEST(WindowStateFile, EachPartIsAppliedOnlyWhereItIsSane) {
  struct Case {
    std::string main;  // the "main" member's text
    WindowPlacement expected;
  };
  const std::vector<Case> cases{
      {R"({"width":100,"height":20000,"x":-19999,"y":19999})",
       {Size{100, 20000}, Position{-19999, 19999}, false}},
      // A side out of bounds, missing or not a whole number drops the size,
      // not the position.
      {R"({"width":99,"height":600,"x":0,"y":0})", {std::nullopt, Position{0, 0}, false}},
      {R"({"width":800,"height":20001,"x":0,"y":0})", {std::nullopt, Position{0, 0}, false}},
      {R"({"width":800,"x":0,"y":0})", {std::nullopt, Position{0, 0}, false}},
      {R"({"width":800.5,"height":600,"x":0,"y":0})", {std::nullopt, Position{0, 0}, false}},
      {R"({"width":"800","height":600})", {}},
      // Past an int's range is no number, never its remainder (2^32 + 800).
      {R"({"width":4294968096,"height":600})", {}},
      {R"({"width":-4294966496,"height":600})", {}},
      // The position's bounds are open.
      {R"({"width":800,"height":600,"x":-20000,"y":0})", {Size{800, 600}, std::nullopt, false}},
      {R"({"width":800,"height":600,"x":0,"y":20000})", {Size{800, 600}, std::nullopt, false}},
      // Maximised only by a true; any other value is not maximised.
      {R"({"maximized":true})", {std::nullopt, std::nullopt, true}},
      {R"({"maximized":"yes"})", {}},
      {R"({"maximized":1})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_window_state(R"({"main":)" + c.main + "}"), c.expected) << c.main;
  }
}

TEST(WindowStateFile, NothingOfAFileThatIsNotTheRecord) {
  for (std::string_view text :
       {"", "not json", "[]", "null", R"({"main":3})", R"({"main":[900,650]})",
        R"({"other":{"width":900,"height":650}})", R"({"main":{"width":900,"height":650)"}) {
    EXPECT_EQ(parse_window_state(text), WindowPlacement{}) << text;
  }

  test_support::TempDir temp("px-window-state");
  EXPECT_EQ(load_window_state(temp.path() / "missing.json"), WindowPlacement{});
  // A file past the bound is not read at all.
  const fs::path large = temp.path() / kWindowStateFileName;
  std::string text = window_state_text({900, 650, 0, 0, true, true, true});
  text.insert(text.size() - 1, std::string(kMaxWindowStateBytes, ' '));
  std::ofstream(large) << text;
  EXPECT_EQ(load_window_state(large), WindowPlacement{});
}

}  // namespace
}  // namespace pexora::state
