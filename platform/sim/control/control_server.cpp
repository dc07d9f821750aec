/*
 * Accepts connections on the machine's Unix socket, reads one request line from each, and sends
 * back the handler's output and a status line. start binds the socket and hands the descriptors to
 * the object, whose run thread polls the listener together with a stop pipe. Each accepted
 * connection gets a thread, which the run thread keeps in answering_ and joins. The handler can
 * therefore run on several threads at once and must allow for that.
 */
#include "platform/sim/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/control/control_protocol.h"
#include "platform/sim/control/socket_address.h"

namespace sim {
namespace {

constexpr int kRequestTimeoutMs = 5000;
// How long the server waits before it accepts again after a failed accept (no
// descriptor or memory left): the request waits in the backlog meanwhile.
constexpr int kAcceptRetryMs = 100;
constexpr std::size_t kMaxRequest = 64 * 1024;

// A connection succeeds only while a process listens; the socket file a dead process leaves behind
// refuses it. The probe sends nothing, so a live server of this kind reads an empty line and drops
// it.
bool another_server_answers(const control::SocketAddress& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool live = probe >= 0 && ::connect(probe, address.get(), address.length()) == 0;
  if (probe >= 0) ::close(probe);
  return live;
}

// A send may take only part of the text, so the loop goes on from there. MSG_NOSIGNAL turns a
// client that hung up into an error here instead of a SIGPIPE, which by default ends the process.
void write_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The request line, or false when none came in time.
bool read_line(int fd, std::string* line) {
  char buffer[4096];
  while (line->size() < kMaxRequest) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds count anew for each wait, not for the whole line.
    if (::poll(&p, 1, kRequestTimeoutMs) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // When the client closes its side without a newline, the text so far is taken as the request.
    if (n <= 0) return !line->empty();
    line->append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = line->find('\n');
    if (end != std::string::npos) {
      line->resize(end);
      return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::start(const std::filesystem::path& root, Handler handler,
                                                    std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const control::SocketAddress address(root);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!address.valid() || listener < 0) {
    *error = "cannot make the control socket under " + root.string();
    if (listener >= 0) ::close(listener);
    return nullptr;
  }
  const std::filesystem::path file = root / control::kSocketName;
  int bound = ::bind(listener, address.get(), address.length());
  if (bound != 0 && errno == EADDRINUSE) {
    if (another_server_answers(address)) {
      *error = "another process serves " + file.string();
      ::close(listener);
      return nullptr;
    }
    std::filesystem::remove(file, ec);  // left behind by a process that ended
    bound = ::bind(listener, address.get(), address.length());
  }
  int stop[2];
  if (bound != 0 || ::listen(listener, 8) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
    *error = "cannot serve " + file.string() + ": " + std::strerror(errno);
    ::close(listener);
    return nullptr;
  }
  return std::unique_ptr<ControlServer>(
      new ControlServer(file, listener, stop[0], stop[1], std::move(handler)));
}

ControlServer::ControlServer(std::filesystem::path socket_file, int listener, int stop_read, int stop_write,
                             Handler handler)
    : socket_file_(std::move(socket_file)),
      listener_(listener),
      stop_read_(stop_read),
      stop_write_(stop_write),
      handler_(std::move(handler)),
      thread_([this] { run(); }) {}

ControlServer::~ControlServer() {
  const char stop = 1;
  // The byte is never read, so the pipe stays readable and whichever poll the run thread is in, or
  // enters next, sees the stop. The join then waits for the requests still being answered, and
  // only after it are the descriptors closed.
  while (::write(stop_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(listener_);
  ::close(stop_read_);
  ::close(stop_write_);
  std::error_code ec;
  std::filesystem::remove(socket_file_, ec);
}

void ControlServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // Polling again at once would find the same request waiting and spin.
      if (errno != EINTR) {
        pollfd stop{stop_read_, POLLIN, 0};
        if (::poll(&stop, 1, kAcceptRetryMs) > 0) break;
      }
      continue;
    }
    // Finished threads are collected when the next connection comes, so they do not pile up until
    // the server stops.
    join_answered(false);
    // The new thread keeps a reference to its element, which holds because a std::list does not
    // move its elements when others are erased.
    Answering& answering = answering_.emplace_back();
    answering.thread = std::thread([this, connection, &answering] {
      answer(connection);
      ::close(connection);
      answering.done = true;
    });
  }
  join_answered(true);
}

void ControlServer::join_answered(bool all) {
  for (auto it = answering_.begin(); it != answering_.end();) {
    if (!all && !it->done) {
      ++it;
      continue;
    }
    // Setting done is a thread's last step, so without `all` this join hardly waits.
    it->thread.join();
    it = answering_.erase(it);
  }
}

void ControlServer::answer(int connection) {
  std::string line;
  if (!read_line(connection, &line)) return;
  std::vector<std::string> out;
  const std::vector<std::string> words = control::split_words(line);
  const std::string failure = words.empty() ? "empty request" : handler_(words, out);
  std::string text;
  for (const std::string& l : out) text += l + "\n";
  text += failure.empty() ? std::string(control::kOk) : control::kErrorPrefix + failure;
  text += "\n";
  write_all(connection, text);
}

}  // namespace sim
