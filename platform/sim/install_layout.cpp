#include "platform/sim/install_layout.h"

#include <system_error>

#include "platform/paths.h"
#include <cerrno>

namespace sim {

namespace {

constexpr const char* kProductFolders[] = {"conf", "l10n", "logs"};

bool copy_into(const std::filesystem::path& from, const std::filesystem::path& to,
               std::string* error) {
  std::error_code failure;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, failure);
  if (!failure) return true;
  if (error) *error = "cannot install " + from.string() + ": " + failure.message();
  return false;
}

}  // namespace

std::filesystem::path product_dir() { return plat::host_path(R"(C:\Program Files\Ostrevo)"); }

int install_product(const ProductFiles& files, std::string* error) {
  const std::filesystem::path product = product_dir();
  for (const char* folder : kProductFolders) {
    std::error_code failure;
    std::filesystem::create_directories(product / folder, failure);
    if (failure) {
      if (error) *error = "cannot create " + (product / folder).string() + ": " + failure.message();
      return -ENOENT;
    }
  }
  if (!copy_into(files.catalogue, product / "l10n" / "en-us.json", error)) return -ENOENT;
  for (const std::filesystem::path& program : files.programs) {
    if (!copy_into(program, product / program.filename(), error)) return -ENOENT;
    std::filesystem::permissions(product / program.filename(),
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  return 0;
}

int install_led_conf(const std::filesystem::path& folder, std::string* error) {
  std::error_code failure;
  std::filesystem::create_directories(product_dir() / "led_conf", failure);
  if (!failure)
    std::filesystem::copy(folder, product_dir() / "led_conf",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          failure);
  if (!failure) return 0;
  if (error) *error = "cannot install " + folder.string() + ": " + failure.message();
  return -ENOENT;
}

}  // namespace sim
