/*
 * Reduces an error to the code and message a command's result carries, and words the id -1.
 */
#include "client/internal/dvoutput/errors.h"

namespace dravoctl::dvoutput {

CodeMessage ExtractCodeMessage(const MaybeError& error) {
  if (!error) return {};
  return {error->is_status() ? error->code() : kUnknown, error->message()};
}

std::string GetIdStr(std::int32_t id) { return id == -1 ? "N/A" : std::to_string(id); }

}  // namespace dravoctl::dvoutput
