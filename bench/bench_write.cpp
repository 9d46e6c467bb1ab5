// Writes N mails with bodies and attachments into a new PST with our writer
// (100,000 mails, about 1 GB, by default) and prints the throughput and the
// peak memory, beside the time `cp` takes to copy the finished file on the
// same disk in the same run.
//
//   bench_write [--mails N] [--folders N] [--body BYTES] [--attachment BYTES] [--dir DIR] [--keep]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "pstwriter/store.h"
#include "platform/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pw = kestrova::pstwriter;

double PeakMb() { return static_cast<double>(kestrova::bench::PeakKb()) / 1024.0; }


// CPU seconds of this thread (the one that saves the items) and of the whole process.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The machine's load average over the last minute (other programs' work moves the figures).
double LoadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  long mails = 100000;
  long folders = 1;
  std::size_t bodyBytes = 1500, attachmentBytes = 6000;
  std::filesystem::path dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mails") mails = std::atol(next());
    else if (a == "--folders") folders = std::max(1L, std::atol(next()));
    else if (a == "--body") bodyBytes = std::strtoul(next(), nullptr, 10);
    else if (a == "--attachment") attachmentBytes = std::strtoul(next(), nullptr, 10);
    else if (a == "--dir") dir = next();
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_write [--mails N] [--folders N] [--body BYTES] [--attachment BYTES] [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  // Without a folder of the caller's choosing the files go into one of our own,
  // removed at the end unless they are to be kept.
  kestrova::platform::TempFolder work;
  if (dir.empty() && !keep) {
    work = kestrova::platform::TempFolder("kestrova-bench-");
    dir = work.path();
  }
  if (dir.empty()) dir = std::filesystem::temp_directory_path();
  const auto file = dir / "bench_write.pst";
  const auto copy = dir / "bench_write.copy.pst";

  std::string body;
  while (body.size() < bodyBytes) body += "The quick brown fox jumps over the lazy dog. Zwölf Boxkämpfer jagen Viktor. ";
  body.resize(bodyBytes);
  pw::Bytes attachment(attachmentBytes);
  std::uint32_t x = 1;
  for (auto& b : attachment) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);

  std::printf("writing %ld mails in %ld folder(s) (body %zu bytes, one attachment of %zu bytes) to %s\n", mails,
              folders, bodyBytes, attachmentBytes, file.string().c_str());
  std::printf("load average at the start: %.2f\n", LoadAverage());
  std::printf("%10s %10s %10s %10s\n", "mails", "seconds", "items/s", "peak MB");
  const double peakBefore = PeakMb();
  double peakFirstQuarter = 0, itemSeconds = 0;
  const auto start = Clock::now();
  const double threadCpuStart = ThreadCpuSeconds(), processCpuStart = ProcessCpuSeconds();
  double threadCpu = 0, processCpu = 0;
  try {
    auto store = pw::PstStore::Create(file.string(), "Benchmark");
    std::vector<pw::Folder*> targets;
    for (long f = 0; f < folders; ++f)
      targets.push_back(&store->topFolder().AddSubfolder(f == 0 ? "Inbox" : "Folder " + std::to_string(f),
                                                         f == 0 ? pw::folder_type::kInbox : pw::folder_type::kOther));
    for (long i = 0; i < mails; ++i) {
      // The mails of a folder follow each other, as a recovery writes them.
      pw::Item mail = targets[static_cast<std::size_t>(i * folders / mails)]->AddItem(pw::item_type::kMail);
      mail.SetSubject("Benchmark message " + std::to_string(i));
      mail.SetSender("Sender Name", "sender@example.com");
      mail.AddRecipient("Recipient <recipient@example.com>");
      mail.SetBody(body);
      mail.SetDeliveryTime(pw::FileTimeFromUnixSeconds(1700000000 + i));
      attachment[0] = static_cast<std::uint8_t>(i);
      mail.AddAttachmentData("data-" + std::to_string(i) + ".bin", attachment);
      mail.Save();
      if ((i + 1) % (mails >= 4 ? mails / 4 : 1) == 0) {
        std::printf("%10ld %10.1f %10.0f %10.1f\n", i + 1, kestrova::bench::SecondsSince(start), (i + 1) / kestrova::bench::SecondsSince(start), PeakMb());
        if (peakFirstQuarter == 0) peakFirstQuarter = PeakMb();
      }
    }
    itemSeconds = kestrova::bench::SecondsSince(start);
    store->Close();
    threadCpu = ThreadCpuSeconds() - threadCpuStart;
    processCpu = ProcessCpuSeconds() - processCpuStart;
  } catch (const pw::PstWriteError& e) {
    std::fprintf(stderr, "write failed: %s\n", e.what());
    return 1;
  }
  const double writeSeconds = kestrova::bench::SecondsSince(start);
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);

  const auto cpStart = Clock::now();
  const std::string command = "cp '" + file.string() + "' '" + copy.string() + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  const double cpSeconds = kestrova::bench::SecondsSince(cpStart);

  const double peak = PeakMb();
  std::printf("\nwriter: %.1f MB in %.2f s = %.1f MB/s, %.0f items/s, peak memory %.1f MB\n", mb, writeSeconds,
              mb / writeSeconds, mails / writeSeconds, peak);
  std::printf("        the items %.2f s, the close %.2f s (folders, indexes, sync)\n", itemSeconds,
              writeSeconds - itemSeconds);
  std::printf("        CPU: %.2f s on the saving thread (%.1f us a mail), %.2f s in all\n", threadCpu,
              threadCpu * 1e6 / static_cast<double>(mails), processCpu);
  // What the writer holds grows with the mails at this rate (the first quarter's peak holds the start-up).
  if (mails >= 4)
    std::printf("        memory: %.1f MB at the start, growing %.1f MB per 100,000 mails after the first quarter\n",
                peakBefore, (peak - peakFirstQuarter) / (static_cast<double>(mails - mails / 4) / 100000.0));
  std::printf("cp:     %.1f MB in %.2f s = %.1f MB/s (the writer takes %.1fx as long)\n", mb, cpSeconds,
              mb / cpSeconds, writeSeconds / cpSeconds);
  std::printf("writer speed over cp's: %.2fx (goal 0.30x: %.2f of it)\n", cpSeconds / writeSeconds,
              cpSeconds / writeSeconds / 0.3);
  std::printf("load average at the end: %.2f\n", LoadAverage());
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  if (!keep) std::filesystem::remove(file, ec);
  return 0;
}
