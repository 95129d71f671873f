// The socket calls of the simulated broker's server, over POSIX sockets or Winsock: a
// listener on loopback, non-blocking connections, one wait over many sockets and a wake
// that the wait sees. Every socket made here is non-blocking, is not inherited by programs
// the process starts and never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::sim::net {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // a Winsock SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

// A listening socket on 127.0.0.1:`port` (0: any free port); connections accepted from it
// take `receive_buffer` (0: the system's) as their receive buffer. kNoSocket with the
// reason otherwise.
Socket open_listener(int port, int receive_buffer, std::string& why);
int local_port(Socket listener);
// A socket bound to a free port of 127.0.0.1 that never listens: a connection to the port is
// refused, and while the socket is open no other socket is given the port. kNoSocket with
// the reason otherwise.
Socket bind_without_listening(std::string& why);
// A connection waiting on `listener` (TCP_NODELAY), or kNoSocket when none waits.
Socket accept_connection(Socket listener);

// Results of receive_now and send_now besides a byte count.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
// The bytes received (> 0), 0 at the end of the stream, kWouldBlock or kFailed.
long receive_now(Socket s, char* data, std::size_t size);
// The bytes sent (>= 0), kWouldBlock or kFailed.
long send_now(Socket s, const char* data, std::size_t size);

void shut_down(Socket s);  // both ways; the peer sees the end of the stream at once
void close_socket(Socket s);

// One socket to wait for; kNoSocket entries are passed over.
struct Watch {
  Socket socket = kNoSocket;
  bool read = false;
  bool write = false;
  // Set by wait_for_any.
  bool readable = false;
  bool writable = false;
  bool hung_up = false;  // reset by the peer or in error
};
inline Watch watch(Socket s, bool read, bool write = false) {
  Watch w;
  w.socket = s;
  w.read = read;
  w.write = write;
  return w;
}
// Waits until one of `watches` is ready or `timeout_ms` passes (-1: no limit).
void wait_for_any(std::vector<Watch>& watches, int timeout_ms);

// Wakes a wait_for_any that watches socket() for reading (an eventfd on Linux, a
// loopback socket pair on Windows). signal() may be called from any thread.
class Wake {
 public:
  Wake();  // throws std::runtime_error when it cannot be made
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void signal();
  void drain();  // after a wait: takes every signal given so far
  Socket socket() const { return read_; }

 private:
  Socket read_ = kNoSocket;
  Socket write_ = kNoSocket;  // the same as read_ for an eventfd
};

std::string last_error_text();

}  // namespace tarnwick::sim::net
