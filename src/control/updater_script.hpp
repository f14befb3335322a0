#pragma once
// The updater script that self-update writes and starts: src/control/updater_script.sh,
// compiled in by cmake/EmbedText.cmake.
#include <string_view>

namespace agent::control {

// The script as it is in the sources, with the placeholder "{{UPGRADE_CHECK_HOST}}" for the
// update endpoint's base URL.
std::string_view updater_script_template();

}  // namespace agent::control
