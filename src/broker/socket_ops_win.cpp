// Winsock: started once per process, WSAPoll for the waits, sockets made not inheritable.
#include "broker/socket_ops.h"

#include "base/per_thread.h"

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

// A manual-reset event for a thread's overlapped sends.
struct SendEvent {
  SendEvent() = default;
  SendEvent(const SendEvent&) = delete;
  SendEvent& operator=(const SendEvent&) = delete;
  ~SendEvent() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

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
                  int send_buffer_bytes, std::string& failure) {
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
    if (err == 0 && send_buffer_bytes > 0 &&
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer_bytes),
                     sizeof send_buffer_bytes) != 0)
      err = ::WSAGetLastError();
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

// The socket stays blocking for the reader; its sends are overlapped (it was made with
// WSA_FLAG_OVERLAPPED): a send the socket takes at once returns at once, one that waits for
// room in its buffer is waited on until the deadline and then cancelled. (A blocking send
// with SO_SNDTIMEO is no bound under Wine, which ignores the time-out and waits for good.)
// A cancelled send may have left part of its bytes in the stream, which the connection
// treats as broken anyway. Each sending thread has an event of its own to wait on.
long send_some_before(Socket s, const char* data, std::size_t size, Clock::time_point deadline) {
  static base::PerThread<SendEvent> events;
  const HANDLE event = events.get().handle;
  if (event == nullptr || !::ResetEvent(event)) return -1;
  const auto socket = static_cast<SOCKET>(s);
  WSABUF buffer{size > 1u << 30 ? 1u << 30 : static_cast<ULONG>(size), const_cast<char*>(data)};
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD sent = 0;
  if (::WSASend(socket, &buffer, 1, &sent, 0, &overlapped, nullptr) == 0) return sent;
  if (::WSAGetLastError() != WSA_IO_PENDING) return -1;
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(event, static_cast<DWORD>(remaining_ms(deadline)));
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_TIMEOUT && Clock::now() < deadline) continue;  // a wait that ended early
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), &overlapped);
    break;
  }
  // The send's end, waited for: its buffer and this frame must outlive it.
  DWORD flags = 0;
  if (::WSAGetOverlappedResult(socket, &overlapped, &sent, TRUE, &flags)) return sent;
  return ::WSAGetLastError() == WSA_OPERATION_ABORTED ? 0 : -1;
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

// A receive blocked in another thread does not return on the shutdown alone when the peer
// has stopped reading (its end never sees the close behind the bytes it did not take): it
// is cancelled as well.
void shut_down(Socket s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void close_socket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

std::string last_error_text() { return error_text(::WSAGetLastError()); }

}  // namespace tarnwick::broker::net
