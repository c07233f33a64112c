#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vaultmere {

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + name, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncFd(int fd, const std::string& name) {
#ifdef __APPLE__
  // fsync leaves the data in the drive's cache on macOS; F_FULLFSYNC does
  // not. Some file systems refuse it, and then fsync is the best there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail(Error::fromErrno("sync " + name, errno));
  return {};
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Status Fd::close(std::string_view what) {
  const int fd = release();
  if (fd < 0) return {};
  // The descriptor is gone whatever close reports (retrying could close
  // another thread's new descriptor), so EINTR is not retried.
  if (::close(fd) != 0) return fail(Error::fromErrno(what, errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::fromErrno("open " + path, errno));
  Fd fd(raw);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  const std::string dir = parentDir(path);
  if (auto st = makeDirs(dir); !st) return st;

  constexpr std::string_view kSuffix = ".tmp";
  std::string tmpl = dir == "/" ? dir : dir + "/";
  tmpl += options.temp_prefix;
  tmpl += "XXXXXX";
  tmpl += kSuffix;
  std::vector<char> name_buf(tmpl.begin(), tmpl.end());
  name_buf.push_back('\0');
  // mkstemps creates the file exclusively (O_EXCL) with mode 0600.
  const int raw = ::mkstemps(name_buf.data(), static_cast<int>(kSuffix.size()));
  if (raw < 0) return fail(Error::fromErrno("create temporary file in " + dir, errno));
  const std::string tmp(name_buf.data());
  ::fcntl(raw, F_SETFD, FD_CLOEXEC);
  Fd fd(raw);

  auto abandon = [&](Error err) -> Status {
    (void)fd.close();
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };

  if (auto st = writeAll(fd.get(), bytes, tmp); !st) return abandon(st.error());
  if (options.sync) {
    if (auto st = syncFd(fd.get(), tmp); !st) return abandon(st.error());
  }
  // A failed close can mean the data never reached the disk (NFS, quota).
  if (auto st = fd.close("close " + tmp); !st) return abandon(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(Error::fromErrno("rename " + tmp + " " + path, errno));
  }
  return {};
}

Status makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + path, ENOTDIR));
  }
  const std::string clean = cleanPath(path);
  // Create each missing element from the top down.
  std::size_t pos = clean.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t slash = clean.find('/', pos);
    const std::string prefix = clean.substr(0, slash);
    if (!prefix.empty() && prefix != "." && prefix != "..") {
      if (::mkdir(prefix.c_str(), 0755) != 0) {
        const int err = errno;
        struct stat pst {};
        if (err != EEXIST) return fail(Error::fromErrno("mkdir " + prefix, err));
        if (::stat(prefix.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
          return fail(Error::fromErrno("mkdir " + prefix, ENOTDIR));
        }
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return {};
}

std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // Leading ".." of a relative path cannot be resolved lexically.
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

}  // namespace vaultmere
