/*
 * Keeps the installed reader behind a mutex and asks it afresh on every call, caching no answer.
 */
#include "server/base/server_settings.h"

#include <utility>

#include "platform/annotated_mutex.h"

namespace {

AnnotatedMutex reader_mutex;
ServerSettingsReader installed_reader DRAVO_GUARDED_BY(reader_mutex);

}  // namespace

void install_server_settings_reader(ServerSettingsReader reader) {
  AnnotatedLock lock(reader_mutex);
  installed_reader = std::move(reader);
}

ServerSettings server_settings() {
  ServerSettingsReader reader;
  {
    AnnotatedLock lock(reader_mutex);
    // The copy stays valid if another thread replaces the reader during the call.
    reader = installed_reader;
  }
  return reader ? reader() : ServerSettings{};
}
