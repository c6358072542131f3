// The host and platform facts for the front end, and the fixed record that
// tells the page where it runs.
#pragma once

#include "app/command.h"

namespace pexora::commands::diagnostics {

app::Json get_diagnostic_info();
app::Json get_system_info();
app::Json get_platform_info();

}  // namespace pexora::commands::diagnostics
