#include "platform/sim/machine/state_store.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

StateStore::StateStore(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / "state.json") {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  lock_fd_ = ::open((folder_ / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

StateStore::~StateStore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::shared_ptr<const nlohmann::json> StateStore::load_if_changed(bool force) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    cached_ = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    cached_text_.clear();
    cached_inode_ = 0;
    return cached_;
  }
  if (!force && st.st_ino == cached_inode_ && mtime_ns(st) == cached_mtime_ns_ &&
      st.st_size == cached_size_)
    return cached_;
  std::ifstream in(file_);
  std::stringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  if (text == cached_text_) {  // the same bytes, parsed already
    remember(nullptr, std::move(text), st);
    return cached_;
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  remember(std::make_shared<const nlohmann::json>(doc.is_object() ? std::move(doc)
                                                                  : nlohmann::json::object()),
           std::move(text), st);
  return cached_;
}

void StateStore::remember(std::shared_ptr<const nlohmann::json> doc, std::string text,
                          const struct stat& st) {
  if (doc) cached_ = std::move(doc);
  cached_text_ = std::move(text);
  cached_inode_ = st.st_ino;
  cached_mtime_ns_ = mtime_ns(st);
  cached_size_ = st.st_size;
}

std::shared_ptr<const nlohmann::json> StateStore::read() {
  AnnotatedLock lock(mutex_);
  return load_if_changed();
}

int StateStore::update(const std::function<void(nlohmann::json&)>& change) {
  // The in-process mutex first: flock does not exclude threads sharing lock_fd_.
  AnnotatedLock lock(mutex_);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) return -EIO;
  // Always from the file: an inode and a timestamp can come back within one
  // clock tick, and a stale document here would lose another process's update.
  nlohmann::json doc = *load_if_changed(true);
  const nlohmann::json before = doc;
  change(doc);
  int result = 0;
  if (doc != before) {
    const std::filesystem::path temp = folder_ / ("state.json." + std::to_string(::getpid()));
    std::string text = doc.dump(1);
    {
      std::ofstream out(temp, std::ios::trunc);
      out << text;
      if (!out.flush()) result = -EIO;
    }
    if (result == 0 && ::rename(temp.c_str(), file_.c_str()) != 0) result = -errno;
    // The file holds what was just written, and the lock keeps every other
    // writer out: its stamp is taken without reading it back.
    struct stat st {};
    if (result == 0 && ::stat(file_.c_str(), &st) == 0)
      remember(std::make_shared<const nlohmann::json>(std::move(doc)), std::move(text), st);
  }
  ::flock(lock_fd_, LOCK_UN);
  return result;
}

}  // namespace sim
