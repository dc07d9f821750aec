// Processes' access tokens and security identifiers (who a process runs as,
// whether its token is elevated, which groups it holds), and the security
// descriptors files are created with.
//
//   HANDLE process = plat::OpenProcess(plat::PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
//   HANDLE token = nullptr;
//   plat::OpenProcessToken(process, plat::TOKEN_QUERY, &token);
//   plat::TOKEN_ELEVATION elevation{};
//   DWORD length = 0;
//   plat::GetTokenInformation(token, plat::TokenElevation, &elevation, sizeof elevation, &length);
//   plat::CloseHandle(token);
//   plat::CloseHandle(process);
#pragma once

#include "platform/win32_files.h"

namespace plat {

using PSID = void*;

inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

enum TOKEN_INFORMATION_CLASS : DWORD {
  TokenUser = 1,
  TokenGroups = 2,
  TokenElevation = 20,
};

enum WELL_KNOWN_SID_TYPE : DWORD {
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
static_assert(sizeof(TOKEN_GROUPS) == 24);

struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

// A handle to a running process; null with the last error when there is none
// (ERROR_INVALID_PARAMETER) or it may not be opened.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
DWORD GetCurrentProcessId();

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);

// Copies one kind of the token's facts into `information`; the SIDs a
// TOKEN_USER or TOKEN_GROUPS points to lie in the same buffer. Too small a
// buffer fails with ERROR_INSUFFICIENT_BUFFER and *return_length the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                         LPVOID information, DWORD length, DWORD* return_length);

// Writes the SID of a well-known account into `sid` (*size bytes, at most
// SECURITY_MAX_SID_SIZE needed); `domain_sid` is not used by the two types here.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain_sid, PSID sid, DWORD* size);
BOOL EqualSid(PSID first, PSID second);
BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);

using PSECURITY_DESCRIPTOR = void*;
inline constexpr DWORD SDDL_REVISION_1 = 1;

// Builds a security descriptor from its SDDL text, for SECURITY_ATTRIBUTES::
// lpSecurityDescriptor of a file being created; free it with LocalFree
// (win32_crypt.h). `size` may be null.
//
//   "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"   Administrators and SYSTEM only
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);

using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Replaces the security of the object an open handle reaches (opened with
// WRITE_DAC) by the parts `information` names of `descriptor`.
BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR descriptor);

}  // namespace plat
