// Winsock: started once per process, WSAPoll for the waits, sockets made not inheritable.
#include "broker/socket_ops.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <thread>
#include <system_error>

namespace tarnwick::broker::net {
namespace {

// WSAStartup once, before the first socket; the process' end cleans up.
bool winsock_started(std::string& failure) {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) failure = "cannot start Winsock: " + std::system_category().message(rc);
  return rc == 0;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::string error_text(int code) { return std::system_category().message(code); }

bool set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// What a look without waiting finds: bytes or nothing to read, the system's report of the
// hang-up, or readable and nothing waiting (the end of the stream, or bytes that the
// reading thread took between the poll and the count).
enum class Look { kNothing, kHungUp, kReadableAndEmpty };
Look look_at(SOCKET s) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return Look::kNothing;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return Look::kHungUp;
  if ((p.revents & POLLRDNORM) == 0) return Look::kNothing;
  u_long pending = 0;
  if (::ioctlsocket(s, FIONREAD, &pending) != 0) return Look::kHungUp;
  return pending == 0 ? Look::kReadableAndEmpty : Look::kNothing;
}

}  // namespace

int wait_for(Socket s, Ready what, Clock::time_point deadline) {
  WSAPOLLFD p{static_cast<SOCKET>(s),
              static_cast<SHORT>(what == Ready::kRead ? POLLRDNORM : POLLWRNORM), 0};
  const int rc = ::WSAPoll(&p, 1, remaining_ms(deadline));
  return rc <= 0 ? rc : 1;
}

int wait_readable_for(Socket s, std::chrono::microseconds wait) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(ms));
  return rc <= 0 ? rc : 1;
}

Socket connect_to(const std::string& host, int port, Clock::time_point deadline,
                  std::string& failure) {
  if (!winsock_started(failure)) return kNoSocket;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    failure = "cannot resolve host: " + error_text(rc);
    return kNoSocket;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  failure = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      failure = error_text(::WSAGetLastError());
      continue;
    }
    int err = set_blocking(s, false) ? 0 : ::WSAGetLastError();
    if (err == 0 && ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        // select, not WSAPoll: older WSAPoll does not report a refused connect.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const int ms = remaining_ms(deadline);
        timeval limit{ms / 1000, (ms % 1000) * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0) {
          err = WSAETIMEDOUT;
        } else if (ready < 0) {
          err = ::WSAGetLastError();
        } else {
          err = 0;
          int len = sizeof err;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            err = ::WSAGetLastError();
        }
      }
    }
    if (err == 0 && !set_blocking(s, true)) err = ::WSAGetLastError();
    if (err == 0) {
      const BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one);
      return static_cast<Socket>(s);
    }
    failure = error_text(err);
    ::closesocket(s);
  }
  return kNoSocket;
}

// Winsock has no per-call non-blocking send on a blocking socket (switching the socket to
// non-blocking would also change the reader's recv), so the send gets the time left as its
// SO_SNDTIMEO: a send that times out has left the stream undefined, which the connection
// treats as broken anyway.
long send_some_before(Socket s, const char* data, std::size_t size, Clock::time_point deadline) {
  const auto socket = static_cast<SOCKET>(s);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  const DWORD timeout = static_cast<DWORD>(left.count());
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0)
    return -1;
  const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  const int n = ::send(socket, data, chunk, 0);
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAETIMEDOUT ? 0 : -1;
}

long receive_some(Socket s, char* data, std::size_t size) {
  const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  const int n = ::recv(static_cast<SOCKET>(s), data, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Winsock has no POLLRDHUP: a socket that polls readable while holding no byte is at its
// end of stream. The reader may have taken the bytes between the poll and the count, so
// the end is believed only when a second look finds the same.
bool peer_has_hung_up(Socket s, const std::atomic<std::uint64_t>& bytes_read) {
  const auto socket = static_cast<SOCKET>(s);
  const std::uint64_t before = bytes_read.load(std::memory_order_acquire);
  for (int looks = 0; looks < 2; ++looks) {
    const Look look = look_at(socket);
    if (look == Look::kNothing) return false;
    if (look == Look::kHungUp) return true;
  }
  // Readable and empty twice: the end of the stream, unless the reading thread took bytes
  // meanwhile (a steady stream of ticks makes that likely); it counts them once its receive
  // returns, which the yield gives it the moment to do.
  std::this_thread::yield();
  return bytes_read.load(std::memory_order_acquire) == before;
}

void shut_down(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void close_socket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

std::string last_error_text() { return error_text(::WSAGetLastError()); }

}  // namespace tarnwick::broker::net
