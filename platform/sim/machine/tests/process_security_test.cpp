// The owners of TCP connections and process tokens, answered from the Linux
// machine's own tables: who made each end of a loopback connection, and which
// accounts count as administrators (root and this process's own uid).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32_security.h"
#include "platform/win32_tcp_table.h"
#include "platform/sim/testing/foreign_socket.h"

namespace {

using namespace plat;

// Two suites share two helpers: owner_of turns a pair of ports into a table row with an owning
// pid, and token_of turns a pid into three yes-or-no facts about its account. The connection tests
// chain them, so the pid the table gives must be one that OpenProcess accepts. Each of those tests
// connects first and then calls accept_peer, which learns the client's port from the accepted end.
// Root is required, because the tests make sockets and children of another account and expect
// their own process to read as LocalSystem.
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

// All three facts stay false when the token cannot be opened, so the recorded failure is what
// stops a caller that expects false from passing.
Token token_of(DWORD pid) {
  Token facts{};
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  HANDLE token = nullptr;
  if (!process || !OpenProcessToken(process, TOKEN_QUERY, &token)) {
    ADD_FAILURE() << "no token of " << pid;
    return facts;
  }
  // One buffer serves both the user and the group queries. The user's SID is judged before the
  // group query overwrites it.
  std::vector<BYTE> buffer(512);
  DWORD length = 0;
  // Four bytes cannot hold a TOKEN_USER, so the call must fail and leave the needed size in
  // length, which the next call passes as its buffer size.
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
  // A listed group counts only when it is enabled as well as equal to the Administrators SID; one
  // such entry is enough.
  const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  const SID_AND_ATTRIBUTES* group = groups->Groups;
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    facts.administrators |= (group[i].Attributes & SE_GROUP_ENABLED) && EqualSid(group[i].Sid, administrators);
  CloseHandle(token);
  CloseHandle(process);
  return facts;
}

// Serves as both user id and group id when the child gives up root.
constexpr uid_t kNobody = 65534;

// The row of the connection leaving `local` for `remote` (host-order ports),
// as GetTcpConnectionOwner fills it; dwState 0 when it answers otherwise.
MIB_TCPROW_OWNER_PID owner_of(std::uint16_t local, std::uint16_t remote,
                              DWORD local_address = htonl(INADDR_LOOPBACK)) {
  // The row holds ports in network byte order, so 8080 (0x1F90) is stored as the bytes 1F 90.
  // State and pid start at 0; the MIB_TCP_STATE values begin at 1, so a state of 0 cannot be
  // mistaken for a real one.
  MIB_TCPROW_OWNER_PID row{0, local_address, htons(local), htonl(INADDR_LOOPBACK), htons(remote), 0};
  if (GetTcpConnectionOwner(&row) != NO_ERROR) row.dwState = 0;
  return row;
}

class TcpConnectionOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    // The port is left 0, so the kernel picks a free one at bind; port_ can only be read after
    // that.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    port_ = port_of(listener_);
  }
  void TearDown() override { ::close(listener_); }

  // An IPv4 connection of this process's to the listener; -1 when it fails.
  int connect_to_listener() const {
    const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port_);
    if (::connect(made, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) return made;
    ::close(made);
    return -1;
  }

  // The local port of the far end of a connection accepted from the listener.
  std::uint16_t accept_peer() {
    // Blocks until a connection is waiting and overwrites accepted_, so a test that accepts twice
    // closes the first one before the second call.
    accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(accepted_, reinterpret_cast<sockaddr*>(&peer), &length);
    return ntohs(peer.sin_port);
  }

  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int accepted_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(TcpConnectionOwner, EachEndBelongsToTheAccountThatMadeIt) {
  const int mine = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);  // dual-stack, as gRPC connects
  // The client is an IPv6 socket on a mapped address while the accepted end is IPv4, yet the
  // lookup must find both from a plain IPv4 row.
  const sockaddr_in6 server = sim_test::mapped_address("::ffff:127.0.0.1", port_);
  ASSERT_EQ(::connect(mine, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  const std::uint16_t my_port = accept_peer();
  // Swapping the two ports asks for the opposite end of the same connection.
  for (const MIB_TCPROW_OWNER_PID& end : {owner_of(my_port, port_), owner_of(port_, my_port)}) {
    EXPECT_EQ(end.dwState, MIB_TCP_STATE_ESTAB);
    EXPECT_TRUE(token_of(end.dwOwningPid).local_system);
  }
  ::close(accepted_);

  // Made by nobody, held by root alone: still nobody's, both to the table and to its token.
  const int handed = sim_test::connection_made_by(kNobody, port_);
  ASSERT_GE(handed, 0);
  const std::uint16_t handed_port = accept_peer();
  const MIB_TCPROW_OWNER_PID theirs = owner_of(handed_port, port_);
  EXPECT_EQ(theirs.dwState, MIB_TCP_STATE_ESTAB);
  // Pid 0 cannot be opened, so going on to token_of would only add a second, misleading failure.
  ASSERT_NE(theirs.dwOwningPid, 0u);
  const Token nobody = token_of(theirs.dwOwningPid);
  EXPECT_FALSE(nobody.local_system || nobody.elevated || nobody.administrators);
  EXPECT_TRUE(token_of(owner_of(port_, handed_port).dwOwningPid).local_system) << "the accepted end";
  ::close(handed);
  ::close(accepted_);
  ::close(mine);
}

TEST_F(TcpConnectionOwner, OnlyTheWholeFourTupleNamesAConnection) {
  const int mine = connect_to_listener();
  ASSERT_GE(mine, 0);
  const std::uint16_t my_port = accept_peer();
  EXPECT_EQ(owner_of(my_port, port_).dwState, MIB_TCP_STATE_ESTAB);
  EXPECT_EQ(owner_of(my_port, port_, htonl(0x7F000002)).dwState, 0u) << "another address";
  EXPECT_EQ(owner_of(my_port, static_cast<std::uint16_t>(port_ + 1)).dwState, 0u) << "another far port";
  EXPECT_EQ(owner_of(port_, static_cast<std::uint16_t>(my_port + 1)).dwState, 0u)
      << "no connection there: not the listener either";
  MIB_TCPROW_OWNER_PID* none = nullptr;
  EXPECT_EQ(GetTcpConnectionOwner(none), ERROR_INVALID_PARAMETER);
  ::close(accepted_);
  ::close(mine);
}

// A server whose descriptors have run out must still tell its callers.
TEST_F(TcpConnectionOwner, ALookupNeedsNoDescriptorOfItsOwn) {
  const int mine = connect_to_listener();
  ASSERT_GE(mine, 0);
  const std::uint16_t my_port = accept_peer();
  ASSERT_EQ(owner_of(my_port, port_).dwState, MIB_TCP_STATE_ESTAB);  // the process's first lookup
  std::vector<int> taken;
  // Duplicates a socket until the process has no descriptor left. The lookup runs in that state,
  // and its answer is checked only after the duplicates are closed.
  for (int fd; (fd = ::fcntl(mine, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
  const DWORD state = owner_of(my_port, port_).dwState;
  for (const int fd : taken) ::close(fd);
  EXPECT_EQ(state, MIB_TCP_STATE_ESTAB);
  ::close(accepted_);
  ::close(mine);
}

TEST(ProcessTokens, RootIsLocalSystemAndAnotherAccountNoAdministrator) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  const Token mine = token_of(GetCurrentProcessId());
  EXPECT_TRUE(mine.local_system);
  EXPECT_TRUE(mine.elevated);
  EXPECT_TRUE(mine.administrators);

  // The child reports on ready once it has changed account, then blocks on release, which keeps it
  // alive while the parent reads its token.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the child no longer has the right to change it.
    // The parent stops the test unless it reads '1'.
    char byte = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? '1' : '0';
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

  // The child was reaped by waitpid just above, so its pid no longer names a process, not even a
  // zombie.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child)), nullptr)
      << "the child has ended";
}

}  // namespace
