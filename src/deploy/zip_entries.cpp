/*
 * Yields a ZIP central directory record by record and decodes one entry's data on request.
 * ZipEntries::open locates the directory through zip::find_directory, and next reads each record
 * through a window of directory bytes kept in memory. content checks that the entry's local header
 * and data lie before the directory. It then sets up a Stream that feeds libarchive a header made
 * from the record, followed by the entry's raw data in blocks. EntryContent owns that Stream and
 * pulls decoded bytes from it; every reader shares the one ArchiveBytes passed to open.
 */
#include "deploy/zip_entries.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/files.hpp"
#include "os/os_error.hpp"

namespace agent::deploy {
namespace {

// Size of each raw read fed to the ZIP reader and of the decoded buffer. It is also the least a
// directory window reads.
constexpr std::size_t BLOCK = 64 * 1024;

class FileBytes final : public ArchiveBytes {
 public:
  FileBytes(std::unique_ptr<os::FileDescriptor> fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::string> read(std::uint64_t offset, std::size_t length) const override {
    std::string bytes(length, '\0');
    for (std::size_t done = 0; done < length;) {
      // pread may return fewer bytes than asked, so the loop resumes from the offset reached until
      // the whole length is in. It retries on EINTR and treats a zero-byte read as a file shorter
      // than its recorded size.
      const ssize_t n = ::pread(fd_->get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{os::os_error_text(errno)};
      if (n == 0) return Error{"the archive ended early"};
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  std::unique_ptr<os::FileDescriptor> fd_;
  std::uint64_t size_;
};

class MemoryBytes final : public ArchiveBytes {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::string> read(std::uint64_t offset, std::size_t length) const override {
    return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
  }

 private:
  std::string_view bytes_;
};

std::string archive_error(struct archive* archive) {
  const char* text = archive_error_string(archive);
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<std::unique_ptr<ArchiveBytes>> open_archive_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os::os_error_text(errno)};
  auto owned = std::make_unique<os::FileDescriptor>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{os::os_error_text(errno)};
  return std::unique_ptr<ArchiveBytes>(
      std::make_unique<FileBytes>(std::move(owned), static_cast<std::uint64_t>(st.st_size)));
}

std::unique_ptr<ArchiveBytes> archive_in_memory(std::string_view bytes) { return std::make_unique<MemoryBytes>(bytes); }

// One entry's data behind its standalone header: what the ZIP reader reads as a whole archive.
struct EntryContent::Stream {
  Stream(const ArchiveBytes& bytes, std::string header, std::uint64_t data_at, std::uint64_t data_size)
      : bytes(&bytes), header(std::move(header)), data_at(data_at), remaining(data_size) {}
  // Copying is disabled because libarchive holds this object's address as its client data.
  // EntryContent keeps the Stream behind a unique_ptr, so moving the content never moves the
  // Stream.
  Stream(const Stream&) = delete;
  ~Stream() {
    if (reader != nullptr) archive_read_free(reader);
  }

  // This is libarchive's read callback; `self` is the pointer given to archive_read_open in
  // content.
  static la_ssize_t read(struct archive* reader, void* self, const void** block) {
    return static_cast<Stream*>(self)->next_block(reader, block);
  }
  la_ssize_t next_block(struct archive* from, const void** block) {
    // The first call hands over the whole synthesized local header, so the reader sees an ordinary
    // one-entry archive before the data.
    if (!header_given) {
      header_given = true;
      *block = header.data();
      return static_cast<la_ssize_t>(header.size());
    }
    // Returning 0 tells libarchive the input has ended, after exactly the record's compressed
    // size.
    if (remaining == 0) return 0;
    auto bytes_read = bytes->read(data_at, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, BLOCK)));
    if (!bytes_read) {
      archive_set_error(from, EIO, "%s", bytes_read.error().message.c_str());
      return -1;
    }
    // The block is kept in `current` because libarchive reads from the returned pointer until its
    // next callback; the next block replaces it.
    current = std::move(*bytes_read);
    data_at += current.size();
    remaining -= current.size();
    *block = current.data();
    return static_cast<la_ssize_t>(current.size());
  }

  const ArchiveBytes* bytes;
  std::string header;
  std::uint64_t data_at;
  std::uint64_t remaining;
  bool header_given = false;
  std::string current;
  struct archive* reader = nullptr;
  // Output buffer for archive_read_data. Views returned by EntryContent::next point into it and
  // last only until the next call.
  char decoded[BLOCK];
};

EntryContent::EntryContent(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
EntryContent::EntryContent(EntryContent&&) noexcept = default;
EntryContent::~EntryContent() = default;

Result<std::string_view> EntryContent::next() {
  // archive_read_data returns 0 at the end of the entry, which gives the empty view that marks the
  // end.
  const la_ssize_t n = archive_read_data(stream_->reader, stream_->decoded, sizeof stream_->decoded);
  if (n < 0) return Error{archive_error(stream_->reader)};
  return std::string_view(stream_->decoded, static_cast<std::size_t>(n));
}

ZipEntries::ZipEntries(const ArchiveBytes& bytes, zip::Directory directory)
    : bytes_(&bytes), directory_(directory), next_record_(directory.offset) {}

Result<ZipEntries> ZipEntries::open(const ArchiveBytes& bytes, std::uint64_t max_entries) {
  const auto read = [&bytes](std::uint64_t offset, std::size_t length) { return bytes.read(offset, length); };
  AGENT_TRY(directory, zip::find_directory(bytes.size(), read, max_entries));
  return ZipEntries(bytes, directory);
}

Result<std::string_view> ZipEntries::directory_bytes(std::uint64_t at, std::size_t length) {
  const std::uint64_t end = directory_.offset + directory_.size;
  if (at > end || length > end - at) return Error{"its central-directory record runs past the directory's end"};
  // A fresh read happens only when the requested range is not wholly inside the current window, so
  // the first call always reads. A new window covers at least BLOCK bytes but stops at the
  // directory's end: with 100 bytes left and a 46-byte request, it reads 100 bytes.
  if (at < window_at_ || at + length > window_at_ + window_.size()) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(length, BLOCK), end - at));
    AGENT_TRY(window, bytes_->read(at, size));
    window_ = std::move(window);
    window_at_ = at;
  }
  return std::string_view(window_).substr(static_cast<std::size_t>(at - window_at_), length);
}

Result<zip::DirectoryRecord> ZipEntries::next() {
  // Reads the fixed part first to learn the record's full length, then the whole record, usually
  // from the same window. next_record_ moves only after both reads succeed.
  AGENT_TRY(fixed_part, directory_bytes(next_record_, zip::DIRECTORY_RECORD_SIZE));
  AGENT_TRY(size, zip::directory_record_size(fixed_part));
  AGENT_TRY(record, directory_bytes(next_record_, size));
  next_record_ += size;
  return zip::parse_directory_record(record);
}

Result<EntryContent> ZipEntries::content(const zip::DirectoryRecord& record) const {
  // The entries' headers and data come before the directory.
  const std::uint64_t room = directory_.offset - directory_.base;
  // room is the directory offset as the archive records it, since checked added base to it. The
  // header's fixed 30 bytes must fit before the directory.
  if (record.local_header_offset > room || room - record.local_header_offset < zip::LOCAL_HEADER_SIZE) {
    return Error{"its local header lies outside the archive"};
  }
  const std::uint64_t header_at = directory_.base + record.local_header_offset;
  AGENT_TRY(header, bytes_->read(header_at, zip::LOCAL_HEADER_SIZE));
  // This uses the local header's own name and extra lengths, which may differ from the record's,
  // only to find where the data starts.
  AGENT_TRY(distance, zip::local_data_distance(header));
  const std::uint64_t after_header = directory_.offset - header_at;
  // Example: directory at 1000, header at 900, distance 50 and 60 compressed bytes. Since 50 + 60
  // exceeds the 100 bytes before the directory, the entry is refused.
  if (distance > after_header || record.compressed_size > after_header - distance) {
    return Error{"its data runs into the central directory"};
  }
  auto stream = std::make_unique<EntryContent::Stream>(*bytes_, zip::standalone_local_header(record),
                                                       header_at + distance, record.compressed_size);
  // The reader is stored in the Stream before anything can fail, so every early return below frees
  // it through the Stream's destructor.
  stream->reader = archive_read_new();
  if (stream->reader == nullptr) return Error{"the ZIP reader could not be made"};
  archive_read_support_format_zip_streamable(stream->reader);
  if (archive_read_open(stream->reader, stream.get(), nullptr, &EntryContent::Stream::read, nullptr) != ARCHIVE_OK) {
    return Error{archive_error(stream->reader)};
  }
  struct archive_entry* entry = nullptr;
  // Reads the synthesized header; warnings are accepted and anything worse fails.
  if (archive_read_next_header(stream->reader, &entry) < ARCHIVE_WARN) return Error{archive_error(stream->reader)};
  return EntryContent(std::move(stream));
}

}  // namespace agent::deploy
