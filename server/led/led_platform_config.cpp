// The platform's own LED configuration: the vendor's default file, then the
// product's file read over it into the same message.
#include <spdlog/spdlog.h>

#include "server/led/led_conf_select.h"
#include "server/led/led_config_file.h"
#include "server/led/led_manager.h"
#include "server/led/system_identity.h"

int DravoLedManager::load_platform_config(dvapi::LedConfig& config) {
  bool have_default = false;
  std::string default_path;
  if (select_led_config(driver_, default_path, true) == 0) {
    std::string vendor;
    if (get_sysinfo(vendor, "sys_vendor") == 0) {
      spdlog::info("Read {} default LED config", vendor);
      parse_led_config(config, default_path, true);
      have_default = true;
    }
  }
  std::string product_path;
  const int rc = select_led_config(driver_, product_path, false);
  if (rc == 0) {
    spdlog::info("Read product LED config: {}", product_path);
    return parse_led_config(config, product_path, false);
  }
  return have_default ? 0 : rc;
}
