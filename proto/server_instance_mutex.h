// The machine-wide mutex a running dravo_server holds for its whole run: a second
// server refuses to start while it exists, and the client refuses to restore the
// configuration under a running server.
#pragma once

namespace dvapi {

inline constexpr const char16_t* ServerInstanceMutexName = u"Global\\DravoServerInstance";

}  // namespace dvapi
