/*
 * Implements the simulated broker's socket calls over Winsock. Sockets are created through
 * make_socket, which starts Winsock on first use, or come from accept and are then given the same
 * settings. Failures are turned into kNoSocket, kWouldBlock or kFailed, with the reason taken from
 * WSAGetLastError. Since Winsock has no eventfd, a Wake is a connected loopback pair: signal sends
 * a byte on one end, and wait_for_any sees the other end become readable.
 */
#include "sim/sim_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <system_error>

namespace tarnwick::sim::net {
namespace {

void start_winsock() {
  // The static runs the startup once, even with several threads calling, and keeps its result, so
  // after a failed start every later call throws as well.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) throw std::runtime_error("cannot start Winsock: " + std::system_category().message(rc));
}

// A TCP socket that programs this process starts do not inherit, non-blocking or not.
SOCKET make_socket(bool blocking) {
  start_winsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long non_blocking = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  return s;
}

void set_no_delay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// An interrupted call is treated like one that would block: the caller tries again after its next
// wait.
bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

}  // namespace

Socket open_listener(int port, int receive_buffer, std::string& why) {
  const SOCKET s = make_socket(false);
  if (s == INVALID_SOCKET) {
    why = "socket: " + last_error_text();
    return kNoSocket;
  }
  // As on POSIX: a restarted broker takes its port again while old connections linger.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  // Set before listen so that accepted connections take over the size.
  if (receive_buffer > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                 sizeof receive_buffer);
  }
  const sockaddr_in addr = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    // The text must be taken before closesocket, which can replace the last error.
    why = last_error_text();
    ::closesocket(s);
    return kNoSocket;
  }
  return s;
}

Socket bind_without_listening(std::string& why) {
  const SOCKET s = make_socket(false);
  if (s == INVALID_SOCKET) {
    why = "socket: " + last_error_text();
    return kNoSocket;
  }
  // Without SO_REUSEADDR, and exclusive: no other socket binds the port while this one holds it.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  // Port 0 lets the system choose a free port, which local_port can then report.
  const sockaddr_in addr = loopback(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    why = last_error_text();
    ::closesocket(s);
    return kNoSocket;
  }
  return s;
}

int local_port(Socket listener) {
  sockaddr_in addr{};
  int len = sizeof addr;
  ::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listener) {
  // Having no connection waiting and a failed accept both come back as kNoSocket.
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // The mode is set explicitly here, so it does not depend on what accept carries over from the
  // listener.
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  set_no_delay(s);
  return s;
}

long receive_now(Socket s, char* data, std::size_t size) {
  // Winsock takes the size as an int, so it must not exceed INT_MAX. As with recv elsewhere, 0
  // means the peer has ended the stream.
  const int n = ::recv(static_cast<SOCKET>(s), data, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return would_block(::WSAGetLastError()) ? kWouldBlock : kFailed;
}

long send_now(Socket s, const char* data, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(s), data, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return would_block(::WSAGetLastError()) ? kWouldBlock : kFailed;
}

void shut_down(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void close_socket(Socket s) {
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

// Entries without a socket are left out of the array given to WSAPoll, so index records where each
// polled entry came from. For watches A, none, B it holds 0 and 2, and the second result goes back
// to watches[2].
void wait_for_any(std::vector<Watch>& watches, int timeout_ms) {
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    Watch& w = watches[i];
    // Cleared first because the early returns below leave the flags as they are, so a timeout or a
    // failed poll reports nothing ready.
    w.readable = w.writable = w.hung_up = false;
    if (w.socket == kNoSocket) continue;
    const auto events = static_cast<SHORT>((w.read ? POLLRDNORM : 0) | (w.write ? POLLWRNORM : 0));
    fds.push_back({static_cast<SOCKET>(w.socket), events, 0});
    index.push_back(i);
  }
  // WSAPoll rejects an empty array, so the timeout is slept out instead. With no limit this never
  // returns.
  if (fds.empty()) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return;
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms) <= 0) return;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    Watch& w = watches[index[k]];
    w.readable = (fds[k].revents & POLLRDNORM) != 0;
    w.writable = (fds[k].revents & POLLWRNORM) != 0;
    w.hung_up = (fds[k].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

// A connected pair over loopback: the listener takes exactly the one connection made here
// and is closed at once.
Wake::Wake() {
  std::string why;
  const Socket listener = open_listener(0, 0, why);
  if (listener == kNoSocket) throw std::runtime_error("wake: " + why);
  const sockaddr_in addr = loopback(local_port(listener));
  // Blocking, so that connect returns with the outcome instead of a pending state.
  const SOCKET writer = make_socket(true);
  SOCKET reader = INVALID_SOCKET;
  if (writer != INVALID_SOCKET &&
      ::connect(writer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // The listener was opened non-blocking. In blocking mode accept waits for the connection just
    // made, even if it is not queued yet.
    u_long blocking = 0;
    ::ioctlsocket(static_cast<SOCKET>(listener), FIONBIO, &blocking);
    reader = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  }
  // Taken before the listener is closed, as closing can change the last error. It is used only
  // when no reader was accepted.
  const std::string error = last_error_text();
  close_socket(listener);
  if (reader == INVALID_SOCKET) {
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    throw std::runtime_error("wake: " + error);
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
  // From here on signal must not stall its caller, and drain relies on recv failing once the
  // buffer is empty.
  u_long non_blocking = 1;
  ::ioctlsocket(reader, FIONBIO, &non_blocking);
  ::ioctlsocket(writer, FIONBIO, &non_blocking);
  // Without this the one-byte signals could be delayed to be sent together.
  set_no_delay(writer);
  read_ = reader;
  write_ = writer;
}

Wake::~Wake() {
  close_socket(write_);
  close_socket(read_);
}

// A full buffer means a wake is pending already.
void Wake::signal() {
  const char one = 1;
  ::send(static_cast<SOCKET>(write_), &one, 1, 0);
}

void Wake::drain() {
  char buffer[256];
  // Reads up to 256 signals at a time until nothing is left, so many signals given before a wait
  // cause one wake. The loop ends because read_ is non-blocking.
  while (::recv(static_cast<SOCKET>(read_), buffer, sizeof buffer, 0) > 0) {
  }
}

// Has to be called directly after the failing call, before another Winsock call replaces the
// error.
std::string last_error_text() { return std::system_category().message(::WSAGetLastError()); }

}  // namespace tarnwick::sim::net
