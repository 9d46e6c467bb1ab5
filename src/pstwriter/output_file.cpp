/*
 * Writes the output under a part name next to the target, and Commit() syncs, closes and renames
 * it, so the target name appears once the data has been synced. Callers write and resize first and
 * commit last, since Commit() gives up the descriptor. OpenOutputFile() uses the opener set by
 * SetOutputOpener(), or this part file when none is set. Failed writes, resizes and commits are
 * thrown as PstFileError with the errno.
 */
#include "pstwriter/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "pstwriter/error.h"

namespace kestrova::pstwriter {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw PstFileError(what + " " + path + ": " + std::strerror(error), error);
}

// lstat does not follow links, so a dangling symbolic link counts as a name already taken.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without replacing a file at `to`.
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These errors mean the flag is not supported here, so the fallbacks get their turn; any other,
  // EEXIST included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // A file system that cannot rename so: a second name, then the first one removed.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  // Must return before the plain rename below, which would replace the file at `to`.
  if (errno == EEXIST) return EEXIST;
  // No hard links either (FAT and the like).
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void SyncDirectoryOf(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the file already has its final name, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);  // not every file system syncs a directory; the file itself is synced already
  ::close(fd);
}

class PartFile : public OutputFile {
 public:
  explicit PartFile(const std::string& path) : path_(path + kPartSuffix) {
    if (Exists(path)) Fail("cannot create", path, EEXIST);
    // O_EXCL makes a leftover part file an error instead of overwriting it.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) Fail("cannot create", path_, errno);
  }
  ~PartFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) override {
    while (length > 0) {
      // A write may be partial: if 4 of 10 bytes at offset 100 go out, the next pass writes 6 at
      // 104.
      const ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno and could loop forever, so it is reported as EIO.
      if (n <= 0) Fail("cannot write", path_, n < 0 ? errno : EIO);
      data += n;
      length -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }

  void Resize(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail("cannot size", path_, errno);
  }

  void StartWriteback(std::uint64_t offset, std::uint64_t length) override {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
  }

  void Commit(const std::string& finalPath) override {
    if (::fsync(fd_) != 0) Fail("cannot write", path_, errno);
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again if close fails.
    fd_ = -1;
    if (::close(fd) != 0) Fail("cannot write", path_, errno);
    if (const int error = RenameNoReplace(path_, finalPath); error != 0)
      throw PstFileError("cannot name " + path_ + " as " + finalPath + ": " + std::strerror(error), error);
    SyncDirectoryOf(finalPath);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::mutex gOpenerMutex;
OutputOpener gOpener;

}  // namespace

std::string IncompletePath(const std::string& path) {
  const std::string suffix = " (incomplete)";
  if (path.size() >= 4) {
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The extension keeps its case: "Mail.PST" becomes "Mail (incomplete).PST".
    if (ext == ".pst") return path.substr(0, path.size() - 4) + suffix + path.substr(path.size() - 4);
  }
  return path + suffix;
}

std::unique_ptr<OutputFile> OpenPartFile(const std::string& path) { return std::make_unique<PartFile>(path); }

void SetOutputOpener(OutputOpener opener) {
  std::lock_guard lock(gOpenerMutex);
  gOpener = std::move(opener);
}

std::unique_ptr<OutputFile> OpenOutputFile(const std::string& path) {
  OutputOpener opener;
  {
    // Copied under the lock but called outside it, so an opener may itself call SetOutputOpener()
    // without deadlock.
    std::lock_guard lock(gOpenerMutex);
    opener = gOpener;
  }
  return opener ? opener(path) : OpenPartFile(path);
}

}  // namespace kestrova::pstwriter
