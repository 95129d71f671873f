// The few socket calls the broker connection makes, over POSIX sockets or Winsock, so that
// the connection itself is the same on every system. Every socket made here is blocking
// (the connection waits through wait_for where it must not block), is not inherited by
// programs this process starts and never raises SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::broker::net {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // a Winsock SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

using Clock = std::chrono::steady_clock;

enum class Ready { kRead, kWrite };

// Waits until `s` is ready for `what` or the deadline passes: 1 ready, 0 timed out,
// -1 error (last_error_text() says why).
int wait_for(Socket s, Ready what, Clock::time_point deadline);
// Waits at most `wait` (to the microsecond where the system allows it, else to the next
// millisecond) for `s` to hold bytes to read, its end of stream or an error: 1 so, 0 not in
// that time, -1 error (last_error_text() says why).
int wait_readable_for(Socket s, std::chrono::microseconds wait);

// A connected TCP socket (TCP_NODELAY) to one of host's addresses, all before the
// deadline; kNoSocket with the reason otherwise. A `send_buffer_bytes` above 0 sets the
// socket's send buffer (SO_SNDBUF); 0 keeps the system's.
Socket connect_to(const std::string& host, int port, Clock::time_point deadline,
                  int send_buffer_bytes, std::string& failure);

// One send that never waits past the deadline: the bytes moved (perhaps fewer than `size`),
// 0 when the socket took nothing before the deadline (its buffer stayed full: the peer is
// not reading), < 0 on an error (last_error_text() says why). After 0 or an error the
// stream may hold part of what was given.
long send_some_before(Socket s, const char* data, std::size_t size, Clock::time_point deadline);
// One recv call, retried after interrupts: the bytes moved, 0 at the end of the stream,
// < 0 on an error (last_error_text() says why).
long receive_some(Socket s, char* data, std::size_t size);

// True when the peer has closed its end or the socket is in error, checked without
// waiting and without taking any byte: the socket is readable and yet holds nothing to
// read (its end of stream), or the system reports the hang-up itself. Safe while another
// thread reads the socket: `bytes_read` counts what that thread has taken, so that bytes it
// took between the look and the count are never mistaken for the end (Winsock can count
// the bytes waiting but cannot peek at them without blocking).
bool peer_has_hung_up(Socket s, const std::atomic<std::uint64_t>& bytes_read);

// Ends the connection both ways; a receive blocked in another thread returns.
void shut_down(Socket s);
void close_socket(Socket s);

// The text of the last socket error of this thread.
std::string last_error_text();

}  // namespace tarnwick::broker::net
