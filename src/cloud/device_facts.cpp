/*
 * Collects the operating-system name, the uname identification and the kernel configuration for
 * the authenticate request. A fact that cannot be gathered is left empty.
 */
#include "cloud/device_facts.hpp"

#include "cloud/operating_system.hpp"
#include "core/logger.hpp"
#include "os/system_info.hpp"

namespace agent::cloud {

boost::asio::awaitable<DeviceFacts> gather_device_facts() {
  DeviceFacts facts;
  facts.operating_system = get_operating_system_name();
  auto uname = co_await os::get_uname_info();
  if (!uname) {
    log::debug("Error fetching uname info: {}", uname.error());
    // The kernel configuration is looked up by the uname release. Without uname, both device_info
    // and kernel_config therefore stay empty.
    co_return facts;
  }
  facts.device_info = std::move(uname->identification);
  auto kernel_config = os::get_kernel_config(uname->release);
  if (kernel_config) {
    facts.kernel_config = std::move(*kernel_config);
  } else {
    log::debug("{}", kernel_config.error());
  }
  co_return facts;
}

}  // namespace agent::cloud
