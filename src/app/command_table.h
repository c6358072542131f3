// The table of every command the front end may call: its name, mode and
// parameters as constant data, and the body bound to each row as its area is
// built.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/command.h"

namespace pexora::app {

inline constexpr std::size_t kCommandCount = 176;

// Sorted by name; looked up without allocating.
extern const std::array<CommandSpec, kCommandCount> kCommandSpecs;

// The row index for an exact, case-sensitive name.
std::optional<std::size_t> find_command(std::string_view name) noexcept;

// "<command>: not built yet", the runtime failure of a row without a body.
std::string not_built_text(std::string_view command);

class CommandTable {
 public:
  // Binds the bodies of one area, from its folder's register function. A row
  // the table gives to another area is refused, so that a row's area always
  // names the folder that holds its body.
  class Registrar {
   public:
    // Binds fn to the row named command; throws std::logic_error when the row
    // does not exist, belongs to another area, is bound already, or its
    // parameters differ from fn's.
    template <auto Fn>
    void bind(std::string_view command) {
      std::size_t i = table_->index_or_throw(command, area_);
      table_->set_body(i, app::bind<Fn>(kCommandSpecs[i].name, kCommandSpecs[i].params.view()));
    }

   private:
    friend class CommandTable;
    Registrar(CommandTable& table, Area area) : table_(&table), area_(area) {}

    CommandTable* table_;
    Area area_;
  };

  CommandTable();

  Registrar registrar(Area area) { return Registrar(*this, area); }

  const CommandSpec& spec(std::size_t index) const { return kCommandSpecs[index]; }
  // The body of a row, or the body that checks the arguments and reports the
  // row as not built.
  const Body& body(std::size_t index) const;
  bool is_bound(std::size_t index) const { return bound_[index]; }
  std::size_t bound_count() const;
  // Throws std::logic_error naming every row without a body.
  void require_all_bound() const;

 private:
  std::size_t index_or_throw(std::string_view command, Area area) const;
  void set_body(std::size_t index, Body body);

  std::vector<Body> bodies_;
  std::vector<bool> bound_;
};

// Builds the table with every body bound: one register function per area
// (commands/register.h). A row left without a body is refused
// (require_all_bound), so that the start stops rather than a call failing
// later.
CommandTable build_command_table();

}  // namespace pexora::app
