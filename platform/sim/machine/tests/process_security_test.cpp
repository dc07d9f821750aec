// The owning-PID TCP table and process tokens, answered from the Linux
// machine's own tables: who owns each end of a loopback connection, and which
// accounts count as administrators (root and this process's own uid).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32_security.h"
#include "platform/win32_tcp_table.h"

namespace {

using namespace plat;

std::vector<MIB_TCPROW_OWNER_PID> table() {
  DWORD size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, ADDRESS_FAMILY_INET, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(size + 64 * sizeof(MIB_TCPROW_OWNER_PID));
  size = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, FALSE, ADDRESS_FAMILY_INET, TCP_TABLE_OWNER_PID_ALL, 0),
            NO_ERROR);
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  std::vector<MIB_TCPROW_OWNER_PID> rows(count);
  std::memcpy(rows.data(), buffer.data() + offsetof(MIB_TCPTABLE_OWNER_PID, table),
              count * sizeof(MIB_TCPROW_OWNER_PID));
  return rows;
}

std::uint16_t port_of(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

struct Token {
  bool local_system;
  bool elevated;
  bool administrators;
};

Token token_of(DWORD pid) {
  Token facts{};
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  HANDLE token = nullptr;
  if (!process || !OpenProcessToken(process, TOKEN_QUERY, &token)) {
    ADD_FAILURE() << "no token of " << pid;
    return facts;
  }
  std::vector<BYTE> buffer(512);
  DWORD length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), 4, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), length, &length));
  facts.local_system =
      IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, WinLocalSystemSid);
  TOKEN_ELEVATION elevation{};
  EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length));
  facts.elevated = elevation.TokenIsElevated != 0;
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &length));
  const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  const SID_AND_ATTRIBUTES* group = groups->Groups;
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    facts.administrators |= (group[i].Attributes & SE_GROUP_ENABLED) && EqualSid(group[i].Sid, administrators);
  CloseHandle(token);
  CloseHandle(process);
  return facts;
}

TEST(TcpTable, NamesTheOwnerOfEachEndOfALoopbackConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  address.sin_port = htons(port_of(listener));
  const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);  // dual-stack, as gRPC connects
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = address.sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  sockaddr_in6 client_address{};
  socklen_t length = sizeof client_address;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length);
  const DWORD client_port = client_address.sin6_port;  // network order, as the table keeps it
  int found = 0;
  for (const MIB_TCPROW_OWNER_PID& row : table()) {
    const bool client_end = row.dwLocalPort == client_port && row.dwRemotePort == address.sin_port;
    const bool server_end = row.dwLocalPort == address.sin_port && row.dwRemotePort == client_port;
    if (!client_end && !server_end) continue;
    ++found;
    EXPECT_EQ(row.dwState, MIB_TCP_STATE_ESTAB);
    EXPECT_EQ(row.dwLocalAddr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(row.dwRemoteAddr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(row.dwOwningPid, GetCurrentProcessId());
  }
  EXPECT_EQ(found, 2);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

TEST(ProcessTokens, RootIsLocalSystemAndAnotherAccountNoAdministrator) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  const Token mine = token_of(GetCurrentProcessId());
  EXPECT_TRUE(mine.local_system);
  EXPECT_TRUE(mine.elevated);
  EXPECT_TRUE(mine.administrators);

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  const Token nobody = token_of(static_cast<DWORD>(child));
  EXPECT_FALSE(nobody.local_system);
  EXPECT_FALSE(nobody.elevated);
  EXPECT_FALSE(nobody.administrators);
  (void)!::write(release[1], &byte, 1);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child)), nullptr)
      << "the child has ended";
}

}  // namespace
