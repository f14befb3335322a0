#pragma once
#include <boost/asio/awaitable.hpp>

#include "cloud/authorize_codec.hpp"

namespace agent::cloud {

// Gathers the device description afresh: the operating-system name (an unsupported system
// ends the process), then the uname facts, then, only when those were found, the kernel
// configuration. A missing fact stays empty and is logged at debug level.
boost::asio::awaitable<DeviceFacts> gather_device_facts();

}  // namespace agent::cloud
