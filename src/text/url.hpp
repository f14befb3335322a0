#pragma once
#include <string>
#include <string_view>

namespace agent::text {

// application/x-www-form-urlencoded form of one name or value: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view value);

}  // namespace agent::text
