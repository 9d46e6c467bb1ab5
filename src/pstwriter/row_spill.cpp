/*
 * Buffers rows as records tagged with their list and length, and moves them in batches to an
 * unnamed temporary file. Add appends to the buffer; MakeRoom, called between rows, passes a full
 * one to Write, which groups the records by list and notes each group's place in pieces_. TakeEach
 * replays a list from those pieces first and the buffer second, which is the order of adding
 * because the file holds only rows older than the buffered ones.
 */
#include "pstwriter/row_spill.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "format/unnamed_file.h"
#include "pstwriter/error.h"

namespace kestrova::pstwriter {
namespace {

std::uint32_t Get32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
void Put32(Bytes& out, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

SpilledRows::SpilledRows(std::string folder) : folder_(std::move(folder)) {}

SpilledRows::~SpilledRows() {
  if (fd_ >= 0) ::close(fd_);
}

void SpilledRows::Fail(const char* what, int error) const {
  throw PstFileError(std::string(what) + " the temporary file of the folders' rows in " + folder_ + ": " +
                         std::strerror(error),
                     error);
}

void SpilledRows::MakeRoom() {
  if (gathered_.size() >= kGathered) Write();
}

void SpilledRows::Add(std::uint32_t list, std::uint32_t rowId, std::span<const RowCell> cells) {
  if (gathered_.capacity() == 0) gathered_.reserve(kGathered + kGathered / 8);
  const std::size_t at = gathered_.size();
  Put32(gathered_, list);
  // Holds the place of the length, which is known only once AppendRow has run and is then patched
  // in at + 4. The length leaves out these 8 bytes of prefix, so readers step by 8 + length.
  Put32(gathered_, 0);
  AppendRow(gathered_, rowId, cells);
  const auto length = static_cast<std::uint32_t>(gathered_.size() - at - 8);
  for (unsigned i = 0; i < 4; ++i) gathered_[at + 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

void SpilledRows::Write() {
  if (fd_ < 0) {
    if (folder_.empty()) {
      std::error_code ec;
      folder_ = std::filesystem::temp_directory_path(ec).string();
      if (ec) folder_ = "/tmp";
    }
    fd_ = format::OpenUnnamedFile(folder_, "kestrova-rows-");
    if (fd_ < 0) Fail("cannot create", errno);
  }
  // Each list's rows in one piece, in the order they came.
  std::vector<std::pair<std::uint32_t, std::size_t>> rows;  // list, where the row is gathered
  for (std::size_t at = 0; at < gathered_.size(); at += 8 + Get32(&gathered_[at + 4]))
    rows.emplace_back(Get32(&gathered_[at]), at);
  // The sort must be stable, as rows of one list carry no other mark of their order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes out;
  out.reserve(gathered_.size());
  std::vector<std::pair<std::uint32_t, Piece>> written;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With fileEnd_ at 100 and rows of list 7 (20 bytes), list 3 (10) and list 7 (5), list 3 gets
    // the piece at 100 of length 10 and list 7 the one at 110 of length 25.
    if (i == 0 || rows[i].first != rows[i - 1].first) written.push_back({rows[i].first, {fileEnd_ + out.size(), 0}});
    const std::size_t at = rows[i].second;
    const std::uint32_t length = Get32(&gathered_[at + 4]);
    out.insert(out.end(), gathered_.begin() + static_cast<std::ptrdiff_t>(at + 8),
               gathered_.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    written.back().second.length += length;
  }
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::pwrite(fd_, out.data() + done, out.size() - done, static_cast<off_t>(fileEnd_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot write", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // Moves only after every byte is written: after a failure the rows are still gathered, and a new
  // attempt writes over the same range.
  fileEnd_ += out.size();
  for (const auto& [list, piece] : written) pieces_[list].push_back(piece);
  gathered_.clear();
}

void SpilledRows::TakeEach(std::uint32_t list, const std::function<void(const TableRow&)>& visit) {
  if (auto it = pieces_.find(list); it != pieces_.end()) {
    const std::vector<Piece> pieces = std::move(it->second);
    pieces_.erase(it);
    Bytes buffer;
    for (const Piece& piece : pieces) {
      buffer.resize(piece.length);
      for (std::size_t done = 0; done < buffer.size();) {
        const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(piece.offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the file ends inside the piece; it sets no errno, hence EIO.
        if (n <= 0) Fail("cannot read", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
      }
      // ReadRow moves `at` past the row it reads, which is what ends this loop.
      for (const std::uint8_t* at = buffer.data(); at < buffer.data() + buffer.size();) visit(ReadRow(at));
    }
  }
  // Then those still gathered.
  for (std::size_t at = 0; at < gathered_.size(); at += 8 + Get32(&gathered_[at + 4])) {
    if (Get32(&gathered_[at]) != list) continue;
    const std::uint8_t* row = &gathered_[at + 8];
    visit(ReadRow(row));
  }
}

}  // namespace kestrova::pstwriter
