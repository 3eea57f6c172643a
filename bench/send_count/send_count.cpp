// Preloaded into a daemon the scale bench measures: counts every byte the
// process hands to a socket's send calls, datagram and stream sockets apart,
// in a file named by HOLVAN_SEND_COUNT_FILE that the bench maps and reads
// while the daemon runs. Nothing is counted without the variable.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "send_count.hpp"

namespace {

holvan_send_counts* counts = nullptr;

__attribute__((constructor)) void open_counts() {
  const char* path = std::getenv("HOLVAN_SEND_COUNT_FILE");
  if (!path || !*path) return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, sizeof(holvan_send_counts)) == 0) {
    void* at = ::mmap(nullptr, sizeof(holvan_send_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) counts = static_cast<holvan_send_counts*>(at);
  }
  ::close(fd);
}

void add(int fd, ssize_t sent) {
  if (!counts || sent <= 0) return;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return;  // not a socket
  if (type == SOCK_DGRAM) {
    std::atomic_ref(counts->datagram_bytes).fetch_add(uint64_t(sent), std::memory_order_relaxed);
    std::atomic_ref(counts->datagrams).fetch_add(1, std::memory_order_relaxed);
  } else if (type == SOCK_STREAM) {
    std::atomic_ref(counts->stream_bytes).fetch_add(uint64_t(sent), std::memory_order_relaxed);
    std::atomic_ref(counts->stream_sends).fetch_add(1, std::memory_order_relaxed);
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  static auto real = next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  const ssize_t n = real(fd, msg, flags);
  add(fd, n);
  return n;
}

int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags) {
  static auto real = next<int (*)(int, struct mmsghdr*, unsigned int, int)>("sendmmsg");
  const int n = real(fd, msgs, vlen, flags);
  for (int i = 0; i < n; ++i) add(fd, ssize_t(msgs[i].msg_len));
  return n;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
  const ssize_t n = real(fd, buf, len, flags, to, tolen);
  add(fd, n);
  return n;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
  const ssize_t n = real(fd, buf, len, flags);
  add(fd, n);
  return n;
}

// Stream sockets written with write calls (files pass through uncounted).
ssize_t write(int fd, const void* buf, size_t len) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t n = real(fd, buf, len);
  add(fd, n);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const ssize_t n = real(fd, iov, count);
  add(fd, n);
  return n;
}

}  // extern "C"
