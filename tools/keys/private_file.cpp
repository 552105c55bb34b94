/*
 * Reads, replaces, creates and locks files meant for their owner alone. A reader checks the file
 * it has opened before taking its text. Both writers fill a temporary file in the same folder,
 * sync it and only then give it the final name, so other processes see the old file or the whole
 * new one. Replacing does not lock by itself: a caller that reads, edits and writes must hold a
 * private_file_lock throughout.
 */
#include "keys/private_file.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace divavo_keys {
namespace {

// Reads errno, so it must run before any call that could change it; that is why messages are made
// before the unlink calls below.
std::string errno_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// 'keys.json' gives '.', '/keys.json' gives '/', and '/a/b/keys.json' gives '/a/b'.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with mode 0700 for the folders it makes; existing ones are left as
// they are (a user may share ~/.config on purpose).
bool make_folders(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir != "/" && dir != "." && !make_folders(parent_of(dir))) return false;
  // EEXIST counts as success because another process may have made the folder since the stat
  // above.
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// write may take only part of the text, so the loop continues from what is done.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

private_file_read read_private_file(const std::string& path) {
  private_file_read r;
  // O_NOFOLLOW: a symlink planted in our folder must not point us elsewhere.
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; what is
  // not a regular file is refused below, and regular files ignore the flag.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      r.status = private_file_status::missing;
    } else {
      r.detail = errno_text("cannot open", path);
    }
    return r;
  }
  struct stat st {};
  // Inspects the open descriptor, not the path, so the checks hold for the very file that is read
  // even if the name is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) {
    r.detail = errno_text("cannot inspect", path);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.detail = path + " is not a regular file";
    return r;
  }
  if (st.st_uid != geteuid()) {
    r.status = private_file_status::exposed;
    r.detail = path + " belongs to another user, so it is not used: remove it and store the keys again";
    return r;
  }
  // 077 covers the group and other bits: mode 0600 leaves nothing, while 0640 leaves 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    r.status = private_file_status::exposed;
    r.detail = exposed_file_advice(path);
    return r;
  }
  if (static_cast<size_t>(st.st_size) > k_max_private_file_len) {
    r.detail = path + " is larger than 1 MiB";
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.detail = errno_text("cannot read", path);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<size_t>(n));
    // Counted again because the file may have grown since fstat.
    if (r.text.size() > k_max_private_file_len) {
      r.detail = path + " is larger than 1 MiB";
      return r;
    }
  }
  r.status = private_file_status::ok;
  return r;
}

std::string write_private_file(const std::string& path, const std::string& text) {
  // The same limit as for reading, so a file written here is not refused later for its size.
  if (text.size() > k_max_private_file_len) return path + " would be larger than 1 MiB, so it is left as it is";
  const std::string dir = parent_of(path);
  if (!make_folders(dir)) return errno_text("cannot create the folder", dir);
  // Being in the same folder keeps the temporary file on the same file system, which rename needs.
  std::string temp = path + ".XXXXXX";
  // mkstemp makes the file 0600 whatever the umask.
  unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno_text("cannot create a file in", dir);
  // Synced before the rename; otherwise a crash could leave the final name on a file whose text
  // never reached the disk.
  if (!write_all(fd.get(), text) || fsync(fd.get()) != 0) {
    std::string error = errno_text("cannot write", temp);
    unlink(temp.c_str());
    return error;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = errno_text("cannot replace", path);
    unlink(temp.c_str());
    return error;
  }
  // The rename is durable only once the folder is on disk too.
  unique_fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)fsync(dir_fd.get());
  return {};
}

// Locks a separate '.lock' file, because each write puts a new file under the real name, and a
// lock on the old one would no longer keep others out. Callers must look at error() before relying
// on the lock.
private_file_lock::private_file_lock(const std::string& path) : fd_(-1) {
  const std::string dir = parent_of(path);
  if (!make_folders(dir)) {
    error_ = errno_text("cannot create the folder", dir);
    return;
  }
  const std::string lock_path = path + ".lock";
  fd_.reset(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (fd_.get() < 0 || fstat(fd_.get(), &st) != 0) {
    error_ = errno_text("cannot open", lock_path);
  } else if (!S_ISREG(st.st_mode)) {
    error_ = lock_path + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    // Another user could hold it for ever.
    error_ = lock_path + " belongs to another user: remove it";
  } else {
    // Waits until the current holder lets go; a signal only restarts the wait.
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno_text("cannot lock", lock_path);
        break;
      }
    }
  }
  // After a failure no descriptor stays open, so the object holds no lock.
  if (!error_.empty()) fd_.reset(-1);
}

private_file_creation create_private_file(const std::string& path, const std::string& text) {
  private_file_creation r;
  const std::string dir = parent_of(path);
  if (!make_folders(dir)) {
    r.error = errno_text("cannot create the folder", dir);
    return r;
  }
  std::string temp = path + ".XXXXXX";
  unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    r.error = errno_text("cannot create a file in", dir);
    return r;
  }
  if (!write_all(fd.get(), text) || fsync(fd.get()) != 0) {
    r.error = errno_text("cannot write", temp);
    unlink(temp.c_str());
    return r;
  }
  // link, unlike rename, never replaces: of two processes creating the file
  // at once exactly one succeeds, and the file appears already whole.
  const int linked = link(temp.c_str(), path.c_str());
  // Saved because unlink may change errno. The temporary name goes in either case: after a
  // successful link the file lives on under path.
  const int link_errno = errno;
  unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      // Losing the race is not a failure: created is false and error stays empty.
      r.created = false;
      return r;
    }
    errno = link_errno;
    r.error = errno_text("cannot create", path);
    return r;
  }
  unique_fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)fsync(dir_fd.get());
  r.created = true;
  return r;
}

// A relative XDG_CONFIG_HOME is ignored: 'conf' with HOME '/home/u' gives
// '/home/u/.config/divavo'. Empty means that there is no folder to use.
std::string config_dir(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::string(xdg_config_home) + "/divavo";
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/divavo";
  return {};
}

std::string exposed_file_advice(const std::string& path) {
  return path + " may be read or changed by other users, so it is not used: make it yours alone with 'chmod 600 " +
         path + "' (and replace any key in it that others may have seen)";
}

}  // namespace divavo_keys
