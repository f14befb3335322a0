#pragma once
#include <string>
#include <string_view>

namespace parts::text {

// application/x-www-form-urlencoded form of one name or value: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view value);

// The URL without its query and fragment, for log and error texts: tokens travel in the
// query and must never reach a log.
std::string_view url_without_query(std::string_view url);

}  // namespace parts::text
