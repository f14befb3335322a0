/*
 * Fills DeviceFacts one piece at a time. A failed step is logged at debug level, and the facts
 * gathered so far are still returned.
 */
#include "parts/api/device_facts.hpp"

#include "parts/api/operating_system.hpp"
#include "parts/logger.hpp"
#include "parts/system_info.hpp"

namespace parts::api {

boost::asio::awaitable<DeviceFacts> gather_device_facts() {
  DeviceFacts facts;
  facts.operating_system = get_operating_system_name();
  auto uname = co_await system_info::get_uname_info();
  if (!uname) {
    log::debug(API_TARGET, "Error fetching uname info: {}", uname.error());
    // Without the release, the kernel config path can't be formed, so that step is skipped.
    co_return facts;
  }
  facts.device_info = std::move(uname->identification);
  auto kernel_config = system_info::get_kernel_config(uname->release);
  if (kernel_config) {
    facts.kernel_config = std::move(*kernel_config);
  } else {
    log::debug(API_TARGET, "{}", kernel_config.error());
  }
  co_return facts;
}

}  // namespace parts::api
