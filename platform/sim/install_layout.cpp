/*
 * Lays the product out in its folder on the simulated machine, overwriting what an earlier run
 * left. Directories come first, then the catalogue by copy, then each program by the cheapest link
 * that works. Work stops at the first failure and leaves what was already installed in place. The
 * helpers return false and the public functions -ENOENT, with a message stored when the caller
 * passed an `error` pointer.
 */
#include "platform/sim/install_layout.h"

#include <system_error>

#include "platform/paths.h"
#include <cerrno>

namespace sim {

namespace {

constexpr const char* kProductFolders[] = {"bin", "conf", "l10n", "logs"};

// `error` may be null, and is left untouched on success.
bool copy_into(const std::filesystem::path& from, const std::filesystem::path& to,
               std::string* error) {
  std::error_code failure;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, failure);
  if (!failure) return true;
  if (error) *error = "cannot install " + from.string() + ": " + failure.message();
  return false;
}

// A hard link keeps the installed name as the path the program runs under
// (/proc/self/exe, so the image path `dravo_server install` registers); a
// symbolic link serves where the folders lie on two file systems, a copy where
// neither link can be made.
bool link_into(const std::filesystem::path& from, const std::filesystem::path& to,
               std::string* error) {
  std::error_code failure;
  // Tested before anything is removed, so a missing program leaves the installed one alone. A
  // symbolic link can be made to a file that does not exist, so the attempts below would not catch
  // this.
  if (!std::filesystem::is_regular_file(from, failure)) {
    if (error) *error = "cannot install " + from.string() + ": no such program";
    return false;
  }
  // Both link calls fail on a name that exists, and a copy onto an old link would write through it
  // into the build's file.
  std::filesystem::remove(to, failure);
  std::filesystem::create_hard_link(from, to, failure);
  if (!failure) return true;
  // A relative target would be resolved from the link's own folder, not from the current one,
  // hence the absolute path.
  std::filesystem::create_symlink(std::filesystem::absolute(from), to, failure);
  if (!failure) return true;
  if (!copy_into(from, to, error)) return false;
  std::filesystem::permissions(to,
                               std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add, failure);
  return true;
}

}  // namespace

std::filesystem::path product_dir() { return plat::host_path(R"(C:\Program Files\Ostrevo)"); }

int install_product(const ProductFiles& files, std::string* error) {
  const std::filesystem::path product = product_dir();
  for (const char* folder : kProductFolders) {
    std::error_code failure;
    // A folder that already exists is no error here, so installing twice works.
    std::filesystem::create_directories(product / folder, failure);
    if (failure) {
      if (error) *error = "cannot create " + (product / folder).string() + ": " + failure.message();
      return -ENOENT;
    }
  }
  if (!copy_into(files.catalogue, product / "l10n" / "en-us.json", error)) return -ENOENT;
  // The extension is appended to the whole file name: `build/server` becomes bin/server.exe.
  for (const std::filesystem::path& program : files.programs)
    if (!link_into(program, product / "bin" / (program.filename().string() + ".exe"), error))
      return -ENOENT;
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
  // Either step may have set `failure`; the copy is skipped when the folder could not be made, so
  // the first cause is the one reported.
  if (!failure) return 0;
  if (error) *error = "cannot install " + folder.string() + ": " + failure.message();
  return -ENOENT;
}

}  // namespace sim
