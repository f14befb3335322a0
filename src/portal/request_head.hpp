#pragma once
// The head of a request as the portal's handlers read it.
#include <boost/beast/http/message.hpp>

namespace agent::portal {

using RequestHead = boost::beast::http::request_header<>;

}  // namespace agent::portal
