/*
 * Streams one model file over HTTP into a temporary file beside its target and then moves it into
 * place. download_model_file calls fetch_into, which sets up an HttpRequest whose header callback
 * records the status and Content-Length into locals and whose body callback feeds a PieceWriter.
 * The writer buffers the body, writes it in DOWNLOAD_PIECE_BYTES pieces and reports progress after
 * each, to the caller's callback or as a console bar. After the transfer the status, transport
 * error and length are checked in turn and the file is synced and closed; only then is it renamed
 * and the folder synced, and any exception on the way removes the temporary file before it
 * propagates.
 */
#include "onboard/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/console.h"
#include "common/http_client.h"
#include "common/pyfmt.h"
#include "common/text.h"

namespace zirn {
namespace {

// Reads errno when called, so it must follow the failing system call directly, before anything
// else can overwrite errno.
std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A non-empty callback replaces the console bar entirely; without one the bar is drawn only when a
// total was announced, because format_progress_line divides by it.
void report_progress(std::int64_t downloaded, std::int64_t total, const DownloadProgress& callback) {
  if (callback) {
    callback(downloaded, total);
    return;
  }
  if (total > 0) console_write(format_progress_line(downloaded, total));
}

// The temporary file, written in fixed-size pieces with one progress report
// per piece. Closes its descriptor on every path.
class PieceWriter {
 public:
  // total and callback are held by reference: the header callback fills total after the writer
  // exists, so each report sees the current value. O_TRUNC discards what an earlier attempt left
  // in the temporary file.
  PieceWriter(const std::filesystem::path& path, std::int64_t& total, const DownloadProgress& callback)
      : total_(total), callback_(callback) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw errno_error("cannot open " + path.string());
  }
  ~PieceWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Only whole pieces are written here; e.g. a body of 2 MiB + 12345 bytes yields reports at 1 MiB
  // and 2 MiB, and finish writes the last 12345 bytes.
  void append(std::string_view data) {
    buffer_.append(data);
    while (buffer_.size() >= DOWNLOAD_PIECE_BYTES) write_piece(DOWNLOAD_PIECE_BYTES);
  }

  // Writes what is buffered, syncs and closes.
  void finish() {
    if (!buffer_.empty()) write_piece(buffer_.size());
    // The data reaches the disk before close and before the caller's rename makes this file the
    // model.
    if (::fsync(fd_) != 0) throw errno_error("cannot sync the model file");
    // fd_ is cleared before close so the destructor never closes the descriptor a second time,
    // even when close fails and throws.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw errno_error("cannot close the model file");
  }

  std::int64_t written() const { return written_; }

 private:
  // write may accept fewer bytes than asked, so it loops until the whole piece is out; EINTR is
  // retried and any other error throws with nothing erased from the buffer.
  void write_piece(std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t count = ::write(fd_, buffer_.data() + done, length - done);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw errno_error("cannot write the model file");
      done += static_cast<std::size_t>(count);
    }
    buffer_.erase(0, length);
    // The progress report carries the running total written, not the piece size.
    written_ += static_cast<std::int64_t>(length);
    report_progress(written_, total_, callback_);
  }

  int fd_ = -1;
  std::string buffer_;
  std::int64_t written_ = 0;
  // Both references point into fetch_into and its caller, which outlive the writer.
  std::int64_t& total_;
  const DownloadProgress& callback_;
};

// Takes the first Content-Length header, matched case-insensitively; a missing, unparsable, zero
// or negative value gives 0, meaning no known total.
std::int64_t content_length(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) != "content-length") continue;
    const std::optional<long long> parsed = parse_py_int(strip(value));
    return parsed && *parsed > 0 ? *parsed : 0;
  }
  return 0;
}

// A count of zero or less gives an empty string, which is what 50 - filled becomes once progress
// passes 100%.
std::string repeat(std::string_view cell, int count) {
  std::string out;
  for (int index = 0; index < count; ++index) out.append(cell);
  return out;
}

bool is_success(int status) { return status >= 200 && status < 300; }

// Syncing the folder makes the rename's new entry durable.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename happened; durability is best effort
  ::fsync(fd);
  ::close(fd);
}

void fetch_into(const ModelLocation& location, const DownloadProgress& callback) {
  // status stays 0 until headers arrive, which the checks after the request rely on.
  std::int64_t total = 0;
  int status = 0;
  PieceWriter writer(location.temp_path(), total, callback);

  HttpRequest request;
  request.url = location.url;
  request.follow_redirects = true;
  request.user_agent = std::string(MODEL_USER_AGENT);
  request.timeout_seconds = 0;  // a 1 GB body may take long; stalls are caught below
  request.connect_timeout_seconds = 30;
  request.low_speed_bytes = 1;
  request.low_speed_seconds = 120;
  // The limit is lifted so the size of a model file is never the reason a download stops.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  request.on_headers = [&](int code, const HttpHeaders& headers) {
    status = code;
    total = content_length(headers);
  };
  request.on_body = [&](std::string_view piece) {
    // Returns false for a non-2xx status, so the body of an error page is never written into the
    // temporary file.
    if (!is_success(status)) return false;  // an error page is not the model
    writer.append(piece);
    return true;
  };

  const HttpResponse response = http_request(request);
  // The status seen in the headers wins; the response's own status is used only when on_headers
  // never ran.
  if (status == 0) status = response.status;
  // An HTTP error status is reported before any transport error, so a 404 surfaces as "HTTP Error
  // 404".
  if (status != 0 && !is_success(status)) throw std::runtime_error("HTTP Error " + std::to_string(status));
  if (!response.error.empty()) throw std::runtime_error(response.error);
  if (status == 0) throw std::runtime_error("no response from the server");
  // finish runs before the length check so written() includes the final partial piece.
  writer.finish();
  // Only checked when a total was announced; a chunked body with no length is accepted at whatever
  // size arrived.
  if (total > 0 && writer.written() < total) {
    throw std::runtime_error("download incomplete: received " + std::to_string(writer.written()) + " of " +
                             std::to_string(total) + " bytes");
  }
}

}  // namespace

// E.g. "tiny-model.gguf" becomes "tiny-model.tmp" in the same folder.
std::filesystem::path ModelLocation::temp_path() const {
  std::filesystem::path name(file_name);
  name.replace_extension(".tmp");
  return dir / name;
}

// Each of the 50 cells stands for 2%, truncated: 1 MiB of 2 MiB + 12345 bytes is 49.7%, so 24 full
// cells; above 100% the full part grows past 50, e.g. 4 of 2 MiB draws 100 cells and no empty
// ones.
std::string format_progress_line(std::int64_t downloaded, std::int64_t total) {
  const double pct = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  const int filled = static_cast<int>(pct / 2);
  const double mb_done = static_cast<double>(downloaded) / 1048576.0;
  const double mb_total = static_cast<double>(total) / 1048576.0;
  return "\r  [" + repeat("\u2588", filled) + repeat("\u2591", 50 - filled) + "] " + py_fixed(pct, 1) + "% (" +
         py_fixed(mb_done, 0) + "/" + py_fixed(mb_total, 0) + " MB)";
}

void download_model_file(const ModelLocation& location, const DownloadProgress& callback) {
  const std::filesystem::path temp = location.temp_path();
  try {
    fetch_into(location, callback);
    // Ends the progress line before anything else is printed.
    console_line("\n");
    // The temporary file sits in the same folder, so the rename replaces any too-small model file
    // in one step.
    std::filesystem::rename(temp, location.model_path());
    sync_directory(location.dir);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
  console_line("Model saved to: " + location.model_path().string());
}

}  // namespace zirn
