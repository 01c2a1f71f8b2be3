/*
 * Writes one export table's rows to a fresh file in this user's private temporary directory.
 * prepare_private_dir creates and checks the directory, create_unique makes the file exclusively
 * inside it, and the stream writes through Buffer, a 64 KiB put area passed to the descriptor with
 * raw write calls. The stream only buffers, so a caller must call close before reading the file,
 * since close pushes the last bytes out and reports whether they and the close succeeded.
 */
#include "runtime/export/jsonl_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"

namespace vrel::runtime::exporting {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;

ExportError io_error_at(const std::filesystem::path& path, int error_number) {
  return io_error(base::file_error(path, error_number));
}

// The directory is created private; one that is already there is used only when it is a real
// directory of this user, so nobody else can have placed it (or a link) to catch our rows.
ExportResultOr<void> ensure_private_dir(const std::filesystem::path& dir) {
  // EEXIST is let through so an existing directory can be reused, but only after it passes every
  // check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Err{io_error_at(dir, errno)};
  struct stat info;
  // lstat rather than stat, so a link standing in the directory's place is seen as a link instead
  // of being followed.
  if (::lstat(dir.c_str(), &info) != 0) return base::Err{io_error_at(dir, errno)};
  if (S_ISLNK(info.st_mode)) {
    return base::Err{ExportError::io(fmt::format("{}: is a symbolic link", base::shown_path(dir)))};
  }
  if (!S_ISDIR(info.st_mode)) return base::Err{io_error_at(dir, ENOTDIR)};
  if (info.st_uid != ::geteuid()) {
    return base::Err{
        ExportError::io(fmt::format("{}: owned by another user", base::shown_path(dir)))};
  }
  return {};
}

}  // namespace

std::string private_dir_name() {
  return fmt::format("vrel-export-{}", static_cast<unsigned long>(::geteuid()));
}

ExportResultOr<std::filesystem::path> prepare_private_dir() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Err{ExportError::io(ec.message())};
  VREL_TRY_VOID(base::create_dirs(root).map_error(io_error));
  std::filesystem::path dir = root / private_dir_name();
  VREL_TRY_VOID(ensure_private_dir(dir));
  return dir;
}

ExportResultOr<std::unique_ptr<JsonlFile>> JsonlFile::create_unique(ExportTable table) {
  const std::filesystem::path dir = VREL_TRY(prepare_private_dir());
  constexpr std::string_view kSuffix = ".jsonl";
  // Gives a template such as evaluate_logs.XXXXXX.jsonl; mkostemps rewrites the six X's in the
  // string's own buffer, which is why that buffer is passed and the string is then kept as the
  // path.
  std::string name = (dir / fmt::format("{}.XXXXXX{}", table.name(), kSuffix)).string();
  // mkostemps creates the file exclusively (never through a link, never one that exists).
  base::UniqueFd fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
  if (!fd.valid()) return base::Err{io_error_at(name, errno)};
  return std::unique_ptr<JsonlFile>(new JsonlFile(std::move(name), std::move(fd)));
}

JsonlFile::JsonlFile(std::filesystem::path path, base::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), buffer_(fd_.get()), stream_(&buffer_) {}

JsonlFile::~JsonlFile() = default;

ExportResultOr<void> JsonlFile::close() {
  // errno is cleared first so a flush failure that set no errno falls back to EIO below.
  errno = 0;
  const bool flushed = buffer_.flush_all();
  const int flush_errno = errno;
  // After an earlier close the descriptor is already gone and nothing is left to report.
  if (!fd_.valid()) return {};
  if (!flushed) {
    // On a failed flush the descriptor is still closed, through reset, before the error is
    // returned.
    fd_.reset();
    return base::Err{io_error_at(path_, flush_errno != 0 ? flush_errno : EIO)};
  }
  if (::close(fd_.release()) != 0) return base::Err{io_error_at(path_, errno)};
  return {};
}

JsonlFile::Buffer::Buffer(int fd) : fd_(fd), space_(kBufferSize) {
  setp(space_.data(), space_.data() + space_.size());
}

bool JsonlFile::Buffer::flush_all() {
  const char* data = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0) {
    // A partial write advances `data` and loops; EINTR retries the same write.
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The put area is reset only once every byte is written; after a failure the unwritten bytes
  // stay buffered.
  setp(space_.data(), space_.data() + space_.size());
  return true;
}

JsonlFile::Buffer::int_type JsonlFile::Buffer::overflow(int_type ch) {
  // Returning eof makes the ostream set badbit, so later writes to the stream fail as well.
  if (!flush_all()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int JsonlFile::Buffer::sync() { return flush_all() ? 0 : -1; }

}  // namespace vrel::runtime::exporting
