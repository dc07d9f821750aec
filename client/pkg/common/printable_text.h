// The shared control-character escaping (proto/printable_text.h) under the client's names.
#pragma once

#include "proto/printable_text.h"

namespace dravoctl::common {

using dvapi::LoggedText;
using dvapi::PrintableText;

}  // namespace dravoctl::common
