/*
 * One background thread talks to the client while the test's thread reads the results and sends
 * bytes. State that changes while it runs is guarded by mutex_, and changed_ wakes the waiting
 * calls. serve() owns a connection from accept to close, and handle() does the talking in between.
 */
#include "scripted_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "broker/wire.h"

namespace tarnwick::broker::testing {

ScriptedBroker::ScriptedBroker(Options options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address leaves the port at 0, so the system picks a free one, and getsockname reads it
  // back for port().
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedBroker::~ScriptedBroker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The thread may be blocked in either of two places: shutdown ends a recv in handle(), and the
    // byte written to the pipe ends the poll in serve().
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  }
  const char x = 'x';
  [[maybe_unused]] auto n = ::write(wake_[1], &x, 1);
  // The thread uses the listening socket and the pipe until it returns, so they are closed after
  // the join.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedBroker::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // The destructor may have looked for a client just before this one was stored. Without this
      // check nothing would shut the new connection down, and the join could wait forever.
      if (stopping_) {
        ::close(fd);
        return;
      }
      client_fd_ = fd;
      ++accepted_;
      // The greeting is that of the latest connection, whereas requests_ keeps growing across
      // connections.
      greeting_.clear();
    }
    changed_.notify_all();
    handle(fd);
    {
      // Resetting and closing under one lock keeps send() and close_client() from using a
      // descriptor number that the system has given out again.
      std::lock_guard lock(mutex_);
      client_fd_ = -1;
      ++ended_;
      ::close(fd);
    }
    changed_.notify_all();
  }
}

bool ScriptedBroker::read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void ScriptedBroker::handle(int fd) {
  if (options_.greeting == Greeting::kClose) return;
  char head[8];
  if (!read_exact(fd, head, 8)) return;
  std::string greeting(head, 8);
  std::string text(load_u32_be(head + 4), '\0');
  if (!read_exact(fd, text.data(), text.size())) return;
  greeting += text;
  {
    std::lock_guard lock(mutex_);
    greeting_ = greeting;
  }
  changed_.notify_all();
  // With kSilent no answer goes out, but the requests are still read and recorded below.
  if (options_.greeting == Greeting::kAnswer) {
    send(frame_of({std::to_string(options_.server_version), options_.connection_time}) +
         options_.with_answer);
  }
  FrameSplitter frames;
  for (;;) {
    auto space = frames.prepare(4096);
    const ssize_t got = ::recv(fd, space.data(), space.size(), 0);
    if (got <= 0) return;
    frames.commit(static_cast<std::size_t>(got));
    std::string_view payload;
    // One recv may bring part of a frame or several, so all complete ones are taken before reading
    // on.
    while (frames.next(payload) == FrameSplitter::Result::kFrame) {
      std::lock_guard lock(mutex_);
      requests_.push_back(fields_of(payload));
      changed_.notify_all();
    }
  }
}

std::string ScriptedBroker::greeting() const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return !greeting_.empty(); });
  return greeting_;
}

std::vector<Fields> ScriptedBroker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedBroker::wait_requests(std::size_t count, int ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return requests_.size() >= count; });
}

int ScriptedBroker::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int ScriptedBroker::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool ScriptedBroker::wait_ended(int count, int ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_ >= count; });
}

void ScriptedBroker::send(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // A send may take only part of the bytes, hence the loop. With no client connected the bytes are
  // dropped.
  while (client_fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ScriptedBroker::close_client() {
  std::lock_guard lock(mutex_);
  // Only shut down here: handle() then sees the end of the stream, and serve() closes the
  // descriptor and counts the end.
  if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
}

}  // namespace tarnwick::broker::testing
