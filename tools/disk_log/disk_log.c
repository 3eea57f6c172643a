// A preloaded library (LD_PRELOAD) that logs, in the order they complete,
// the file operations of a process that change what a disk may hold under
// one folder: opens with their flags, writes with their data and offsets,
// truncations, renames, links, removals, new folders and every flush. A
// replayer then builds the disk a power cut after any one of them may leave
// (holvan-node/tests/node/disk_replay.hpp).
//
// DISK_LOG_ROOT: the folder watched (absolute). DISK_LOG_FILE: the log. Both
// unset: the library does nothing. Each record goes out with one write as
// it completes, so a reader that counts whole records knows how many
// operations had completed when it looked.
//
// Record: "DL1" magic byte 'R', u64 seq, u8 op, i32 fd, i32 flags, i64 a,
// i64 b, u32 path length, u32 second path length, u64 data length, then the
// two paths and the data (all little-endian, no padding).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum {
  OP_OPEN = 1,      // path, fd, flags
  OP_WRITE = 2,     // fd, a = offset, data
  OP_TRUNCATE = 3,  // fd (or -1 and path), a = length
  OP_RENAME = 4,    // path -> path2
  OP_UNLINK = 5,    // path
  OP_MKDIR = 6,     // path
  OP_FSYNC = 7,     // fd (file or folder)
  OP_FDATASYNC = 8, // fd
  OP_CLOSE = 9,     // fd
  OP_LINK = 10,     // path -> path2 (a new name of the same file)
  OP_RMDIR = 11,    // path
  OP_SYNCALL = 12,  // sync(), syncfs()
  OP_EXTEND = 13,   // fd, a = offset, b = length (fallocate without keep-size)
  OP_KEEP = 14,     // path is about to be replaced; path2 is a new name of its file
  OP_EXCHANGE = 15, // path <-> path2 (each name takes the other's file)
};

#define MAX_FDS 65536

static pthread_mutex_t g_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static int g_ready = 0;  // 1: watching, -1: off
static char g_root[PATH_MAX];
static size_t g_root_len;
static char g_keep[PATH_MAX];  // where replaced files are kept, or empty
static int g_log = -1;
static uint64_t g_seq;
static unsigned char g_fd_watched[MAX_FDS];

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_truncate)(const char*, off_t);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_remove)(const char*);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_mkdirat)(int, const char*, mode_t);
static int (*real_rmdir)(const char*);
static int (*real_link)(const char*, const char*);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_close)(int);
static void (*real_sync)(void);
static int (*real_syncfs)(int);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_posix_fallocate)(int, off_t, off_t);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);

#define RESOLVE(name) real_##name = dlsym(RTLD_NEXT, #name)

static void init(void) {
  if (g_ready) return;
  RESOLVE(open);
  RESOLVE(openat);
  RESOLVE(write);
  RESOLVE(pwrite);
  RESOLVE(writev);
  RESOLVE(pwritev);
  RESOLVE(ftruncate);
  RESOLVE(truncate);
  RESOLVE(rename);
  RESOLVE(renameat);
  RESOLVE(renameat2);
  RESOLVE(unlink);
  RESOLVE(unlinkat);
  RESOLVE(remove);
  RESOLVE(mkdir);
  RESOLVE(mkdirat);
  RESOLVE(rmdir);
  RESOLVE(link);
  RESOLVE(linkat);
  RESOLVE(fsync);
  RESOLVE(fdatasync);
  RESOLVE(close);
  RESOLVE(sync);
  RESOLVE(syncfs);
  RESOLVE(fallocate);
  RESOLVE(posix_fallocate);
  RESOLVE(dup);
  RESOLVE(dup2);
  RESOLVE(dup3);
  const char* root = getenv("DISK_LOG_ROOT");
  const char* file = getenv("DISK_LOG_FILE");
  if (!root || !file || root[0] != '/' || strlen(root) >= sizeof g_root) {
    g_ready = -1;
    return;
  }
  strcpy(g_root, root);
  g_root_len = strlen(g_root);
  while (g_root_len > 1 && g_root[g_root_len - 1] == '/') g_root[--g_root_len] = 0;
  const char* keep = getenv("DISK_LOG_KEEP");
  if (keep && keep[0] == '/' && strlen(keep) + 32 < sizeof g_keep) strcpy(g_keep, keep);
  g_log = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  g_ready = g_log >= 0 ? 1 : -1;
  // The process's children are not logged into the same file.
  unsetenv("LD_PRELOAD");
  unsetenv("DISK_LOG_ROOT");
  unsetenv("DISK_LOG_FILE");
  unsetenv("DISK_LOG_KEEP");
}

static void disk_log_start(void);
__attribute__((constructor)) static void disk_log_start(void) {
  pthread_mutex_lock(&g_mu);
  init();
  pthread_mutex_unlock(&g_mu);
}

static int on(void) {
  if (!g_ready) init();
  return g_ready == 1;
}

// Another library's start may call in before this one's constructor ran.
#define ENSURE()                    \
  do {                              \
    if (!g_ready) disk_log_start(); \
  } while (0)

// `path` made absolute (against the folder of `dirfd`) and lexically
// normal into `out`; 0 when it cannot be.
static int absolute(int dirfd, const char* path, char* out) {
  char base[PATH_MAX];
  if (!path) return 0;
  if (path[0] == '/') {
    base[0] = 0;
  } else if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return 0;
    base[n] = 0;
  }
  char joined[2 * PATH_MAX + 2];
  snprintf(joined, sizeof joined, "%s/%s", base, path);
  // Normal form: no empty parts, no ".", ".." takes one part away.
  size_t len = 0;
  out[0] = 0;
  char* save = NULL;
  for (char* part = strtok_r(joined, "/", &save); part; part = strtok_r(NULL, "/", &save)) {
    if (strcmp(part, ".") == 0) continue;
    if (strcmp(part, "..") == 0) {
      while (len > 0 && out[len - 1] != '/') --len;
      if (len > 0) --len;
      out[len] = 0;
      continue;
    }
    size_t plen = strlen(part);
    if (len + plen + 2 >= PATH_MAX) return 0;
    out[len++] = '/';
    memcpy(out + len, part, plen);
    len += plen;
    out[len] = 0;
  }
  if (len == 0) strcpy(out, "/");
  return 1;
}

static int under_root(const char* abs) {
  return strncmp(abs, g_root, g_root_len) == 0 && (abs[g_root_len] == 0 || abs[g_root_len] == '/');
}

static void put(unsigned char** at, const void* data, size_t n) {
  memcpy(*at, data, n);
  *at += n;
}

// One record, written whole; called with g_mu held.
static void emit(uint8_t op, int32_t fd, int32_t flags, int64_t a, int64_t b, const char* p1, const char* p2,
                 const struct iovec* iov, int iovcnt, uint64_t data_len) {
  uint32_t l1 = p1 ? (uint32_t)strlen(p1) : 0, l2 = p2 ? (uint32_t)strlen(p2) : 0;
  const size_t head = 4 + 8 + 1 + 4 + 4 + 8 + 8 + 4 + 4 + 8;
  const size_t total = head + l1 + l2 + data_len;
  unsigned char* buf = malloc(total);
  if (!buf) abort();
  unsigned char* at = buf;
  const uint64_t seq = g_seq++;
  put(&at, "DL1R", 4);
  put(&at, &seq, 8);
  put(&at, &op, 1);
  put(&at, &fd, 4);
  put(&at, &flags, 4);
  put(&at, &a, 8);
  put(&at, &b, 8);
  put(&at, &l1, 4);
  put(&at, &l2, 4);
  put(&at, &data_len, 8);
  if (l1) put(&at, p1, l1);
  if (l2) put(&at, p2, l2);
  uint64_t left = data_len;
  for (int i = 0; i < iovcnt && left > 0; ++i) {
    size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
    put(&at, iov[i].iov_base, n);
    left -= n;
  }
  size_t done = 0;
  while (done < total) {
    ssize_t n = real_write(g_log, buf + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abort();  // a log with a gap would prove nothing
    done += (size_t)n;
  }
  free(buf);
}

static int watched(int fd) { return fd >= 0 && fd < MAX_FDS && g_fd_watched[fd]; }

static int do_open(int dirfd, const char* path, int flags, mode_t mode) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  int fd;
  if (dirfd == AT_FDCWD)
    fd = real_open(path, flags, mode);
  else
    fd = real_openat(dirfd, path, flags, mode);
  const int err = errno;
  char abs[PATH_MAX];
  if (fd >= 0 && fd < MAX_FDS) g_fd_watched[fd] = 0;
  if (fd >= 0 && on() && absolute(dirfd, path, abs) && under_root(abs)) {
    if (fd < MAX_FDS) g_fd_watched[fd] = 1;
    emit(OP_OPEN, fd, flags, 0, 0, abs, NULL, NULL, 0, 0);
  }
  pthread_mutex_unlock(&g_mu);
  errno = err;
  return fd;
}

#define MODE_ARG(flags)                                   \
  mode_t mode = 0;                                        \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                  \
    va_list ap;                                           \
    va_start(ap, flags);                                  \
    mode = (mode_t)va_arg(ap, int);                       \
    va_end(ap);                                           \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags);
  return do_open(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags);
  return do_open(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags);
  return do_open(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags);
  return do_open(dirfd, path, flags, mode);
}
int __open_2(const char* path, int flags) { return do_open(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_open(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_open(dirfd, path, flags, 0); }
int creat(const char* path, mode_t mode) { return do_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return do_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// The offset a write without one of its own starts at.
static off_t current_offset(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_APPEND)) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
  }
  return lseek(fd, 0, SEEK_CUR);
}

static ssize_t do_write(int fd, const struct iovec* iov, int iovcnt, off_t offset, int positioned) {
  ENSURE();
  if (!watched(fd)) {
    if (positioned) return real_pwritev(fd, iov, iovcnt, offset);
    return real_writev(fd, iov, iovcnt);
  }
  pthread_mutex_lock(&g_mu);
  const off_t at = positioned ? offset : current_offset(fd);
  ssize_t n = positioned ? real_pwritev(fd, iov, iovcnt, offset) : real_writev(fd, iov, iovcnt);
  const int err = errno;
  if (n > 0 && watched(fd)) emit(OP_WRITE, fd, 0, at, 0, NULL, NULL, iov, iovcnt, (uint64_t)n);
  pthread_mutex_unlock(&g_mu);
  errno = err;
  return n;
}

ssize_t write(int fd, const void* buf, size_t count) {
  ENSURE();
  if (!watched(fd)) return real_write(fd, buf, count);
  struct iovec v = {(void*)buf, count};
  return do_write(fd, &v, 1, 0, 0);
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  ENSURE();
  if (!watched(fd)) return real_pwrite(fd, buf, count, offset);
  struct iovec v = {(void*)buf, count};
  return do_write(fd, &v, 1, offset, 1);
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }
ssize_t writev(int fd, const struct iovec* iov, int iovcnt) { return do_write(fd, iov, iovcnt, 0, 0); }
ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return do_write(fd, iov, iovcnt, offset, 1);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return do_write(fd, iov, iovcnt, offset, 1);
}

int ftruncate(int fd, off_t length) {
  ENSURE();
  if (!watched(fd)) return real_ftruncate(fd, length);
  pthread_mutex_lock(&g_mu);
  int rc = real_ftruncate(fd, length);
  const int err = errno;
  if (rc == 0) emit(OP_TRUNCATE, fd, 0, length, 0, NULL, NULL, NULL, 0, 0);
  pthread_mutex_unlock(&g_mu);
  errno = err;
  return rc;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int truncate(const char* path, off_t length) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  int rc = real_truncate(path, length);
  const int err = errno;
  char abs[PATH_MAX];
  if (rc == 0 && on() && absolute(AT_FDCWD, path, abs) && under_root(abs))
    emit(OP_TRUNCATE, -1, 0, length, 0, abs, NULL, NULL, 0, 0);
  pthread_mutex_unlock(&g_mu);
  errno = err;
  return rc;
}

static int two_paths(uint8_t op, int rc, int d1, const char* p1, int d2, const char* p2) {
  const int err = errno;
  char a1[PATH_MAX], a2[PATH_MAX];
  if (rc == 0 && on() && absolute(d1, p1, a1) && absolute(d2, p2, a2) && (under_root(a1) || under_root(a2)))
    emit(op, -1, 0, 0, 0, a1, a2, NULL, 0, 0);
  errno = err;
  return rc;
}

static int one_path(uint8_t op, int rc, int d, const char* p) {
  const int err = errno;
  char abs[PATH_MAX];
  if (rc == 0 && on() && absolute(d, p, abs) && under_root(abs)) emit(op, -1, 0, 0, 0, abs, NULL, NULL, 0, 0);
  errno = err;
  return rc;
}

#define LOCKED(expr)                \
  ENSURE();                         \
  pthread_mutex_lock(&g_mu);        \
  int rc_ = (expr);                 \
  int err_ = errno;                 \
  int out_;
#define UNLOCK()                    \
  pthread_mutex_unlock(&g_mu);      \
  errno = err_;                     \
  return out_;

// A file about to be replaced by a rename keeps a name in DISK_LOG_KEEP, so
// that a replay can put back the very file (its inode, size and times) that
// a power cut may bring back.
static void keep_replaced(int dirfd, const char* path) {
  char abs[PATH_MAX], kept[PATH_MAX];
  struct stat st;
  if (!g_keep[0] || !on() || !absolute(dirfd, path, abs) || !under_root(abs)) return;
  if (lstat(abs, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (snprintf(kept, sizeof kept, "%.4000s/%llu", g_keep, (unsigned long long)g_seq) >= (int)sizeof kept) return;
  if (real_link(abs, kept) == 0) emit(OP_KEEP, -1, 0, 0, 0, abs, kept, NULL, 0, 0);
}

int rename(const char* a, const char* b) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  keep_replaced(AT_FDCWD, b);
  pthread_mutex_unlock(&g_mu);
  LOCKED(real_rename(a, b));
  errno = err_;
  out_ = two_paths(OP_RENAME, rc_, AT_FDCWD, a, AT_FDCWD, b);
  err_ = errno;
  UNLOCK();
}
int renameat(int da, const char* a, int db, const char* b) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  keep_replaced(db, b);
  pthread_mutex_unlock(&g_mu);
  LOCKED(real_renameat(da, a, db, b));
  errno = err_;
  out_ = two_paths(OP_RENAME, rc_, da, a, db, b);
  err_ = errno;
  UNLOCK();
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  keep_replaced(db, b);
  pthread_mutex_unlock(&g_mu);
  LOCKED(real_renameat2(da, a, db, b, flags));
  errno = err_;
  out_ = two_paths((flags & RENAME_EXCHANGE) ? OP_EXCHANGE : OP_RENAME, rc_, da, a, db, b);
  err_ = errno;
  UNLOCK();
}
int link(const char* a, const char* b) {
  LOCKED(real_link(a, b));
  errno = err_;
  out_ = two_paths(OP_LINK, rc_, AT_FDCWD, a, AT_FDCWD, b);
  err_ = errno;
  UNLOCK();
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  LOCKED(real_linkat(da, a, db, b, flags));
  errno = err_;
  out_ = two_paths(OP_LINK, rc_, da, a, db, b);
  err_ = errno;
  UNLOCK();
}
int unlink(const char* p) {
  LOCKED(real_unlink(p));
  errno = err_;
  out_ = one_path(OP_UNLINK, rc_, AT_FDCWD, p);
  err_ = errno;
  UNLOCK();
}
int unlinkat(int d, const char* p, int flags) {
  LOCKED(real_unlinkat(d, p, flags));
  errno = err_;
  out_ = one_path((flags & AT_REMOVEDIR) ? OP_RMDIR : OP_UNLINK, rc_, d, p);
  err_ = errno;
  UNLOCK();
}
int remove(const char* p) {
  ENSURE();
  struct stat st;
  const int is_dir = lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
  LOCKED(real_remove(p));
  errno = err_;
  out_ = one_path(is_dir ? OP_RMDIR : OP_UNLINK, rc_, AT_FDCWD, p);
  err_ = errno;
  UNLOCK();
}
int rmdir(const char* p) {
  LOCKED(real_rmdir(p));
  errno = err_;
  out_ = one_path(OP_RMDIR, rc_, AT_FDCWD, p);
  err_ = errno;
  UNLOCK();
}
int mkdir(const char* p, mode_t mode) {
  LOCKED(real_mkdir(p, mode));
  errno = err_;
  out_ = one_path(OP_MKDIR, rc_, AT_FDCWD, p);
  err_ = errno;
  UNLOCK();
}
int mkdirat(int d, const char* p, mode_t mode) {
  LOCKED(real_mkdirat(d, p, mode));
  errno = err_;
  out_ = one_path(OP_MKDIR, rc_, d, p);
  err_ = errno;
  UNLOCK();
}

static int fd_op(uint8_t op, int fd, int (*call)(int)) {
  ENSURE();
  if (!watched(fd)) return call(fd);
  pthread_mutex_lock(&g_mu);
  int rc = call(fd);
  const int err = errno;
  if (rc == 0 && watched(fd)) emit(op, fd, 0, 0, 0, NULL, NULL, NULL, 0, 0);
  if (op == OP_CLOSE && fd < MAX_FDS) g_fd_watched[fd] = 0;
  pthread_mutex_unlock(&g_mu);
  errno = err;
  return rc;
}

int fsync(int fd) { return fd_op(OP_FSYNC, fd, real_fsync); }
int fdatasync(int fd) { return fd_op(OP_FDATASYNC, fd, real_fdatasync); }
int close(int fd) {
  return fd_op(OP_CLOSE, fd, real_close);
}

void sync(void) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  real_sync();
  if (on()) emit(OP_SYNCALL, -1, 0, 0, 0, NULL, NULL, NULL, 0, 0);
  pthread_mutex_unlock(&g_mu);
}
int syncfs(int fd) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  int rc = real_syncfs(fd);
  const int err = errno;
  if (rc == 0 && on()) emit(OP_SYNCALL, -1, 0, 0, 0, NULL, NULL, NULL, 0, 0);
  pthread_mutex_unlock(&g_mu);
  errno = err;
  return rc;
}

static int extend(int fd, int rc, off_t offset, off_t len) {
  const int err = errno;
  if (rc == 0 && watched(fd)) emit(OP_EXTEND, fd, 0, offset, len, NULL, NULL, NULL, 0, 0);
  errno = err;
  return rc;
}
int fallocate(int fd, int mode, off_t offset, off_t len) {
  ENSURE();
  if (!watched(fd)) return real_fallocate(fd, mode, offset, len);
  pthread_mutex_lock(&g_mu);
  int rc = real_fallocate(fd, mode, offset, len);
  // Only the size matters to a reader; a keep-size call changes none.
  rc = (mode & FALLOC_FL_KEEP_SIZE) ? rc : extend(fd, rc, offset, len);
  pthread_mutex_unlock(&g_mu);
  return rc;
}
int fallocate64(int fd, int mode, off_t offset, off_t len) { return fallocate(fd, mode, offset, len); }
int posix_fallocate(int fd, off_t offset, off_t len) {
  ENSURE();
  if (!watched(fd)) return real_posix_fallocate(fd, offset, len);
  pthread_mutex_lock(&g_mu);
  int rc = real_posix_fallocate(fd, offset, len);
  if (rc == 0) extend(fd, 0, offset, len);
  pthread_mutex_unlock(&g_mu);
  return rc;
}
int posix_fallocate64(int fd, off_t offset, off_t len) { return posix_fallocate(fd, offset, len); }

// A copy of a watched descriptor is watched too; the replayer sees it as
// an open of the same file (its record names the original descriptor in `a`).
static int dup_done(int old, int fd) {
  const int err = errno;
  if (fd >= 0 && fd < MAX_FDS) g_fd_watched[fd] = 0;
  if (fd >= 0 && watched(old)) {
    g_fd_watched[fd] = 1;
    emit(OP_OPEN, fd, -1, old, 0, NULL, NULL, NULL, 0, 0);
  }
  errno = err;
  return fd;
}
int dup(int old) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  int fd = dup_done(old, real_dup(old));
  pthread_mutex_unlock(&g_mu);
  return fd;
}
int dup2(int old, int fd) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  int out = dup_done(old, real_dup2(old, fd));
  pthread_mutex_unlock(&g_mu);
  return out;
}
int dup3(int old, int fd, int flags) {
  ENSURE();
  pthread_mutex_lock(&g_mu);
  int out = dup_done(old, real_dup3(old, fd, flags));
  pthread_mutex_unlock(&g_mu);
  return out;
}
