// Files only Administrators and SYSTEM may open. The configuration (with its
// temporary file), the event database, the server log and the diagnostic
// report hold the drive layout, keys and history, which no other local account
// may read. A descriptor given to CreateFile counts only where a file is
// created; create_protected_file also applies it to an existing file.
//
//   const AdministratorsOnlySecurity security;
//   plat::CreateFileA(path, GENERIC_WRITE, 0, security.attributes(), CREATE_ALWAYS, ...);
#pragma once

#include <string>

#include "platform/win32_files.h"

class AdministratorsOnlySecurity {
 public:
  AdministratorsOnlySecurity();
  ~AdministratorsOnlySecurity();
  AdministratorsOnlySecurity(const AdministratorsOnlySecurity&) = delete;
  AdministratorsOnlySecurity& operator=(const AdministratorsOnlySecurity&) = delete;

  // For CreateFile; null when the descriptor could not be built (logged).
  plat::SECURITY_ATTRIBUTES* attributes() const;

 private:
  mutable plat::SECURITY_ATTRIBUTES attributes_{sizeof(plat::SECURITY_ATTRIBUTES), nullptr,
                                                plat::FALSE};
};

// Creates the file empty, for Administrators and SYSTEM only, when it does not
// exist; an existing one keeps its bytes and gets that access. A final
// symbolic link is not followed (ERROR_CANT_RESOLVE_FILENAME). 0 or the negated
// Win32 error, not logged: the caller's own open of the file reports it.
int create_protected_file(const std::string& path);

// Gives an existing file that access, as create_protected_file does, but
// never creates one: -2 (ERROR_FILE_NOT_FOUND) when there is none.
int protect_existing_file(const std::string& path);
