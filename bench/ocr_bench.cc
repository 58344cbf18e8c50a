// OCR speed and accuracy on generated 300-dpi text pages, beside the
// `tesseract` program on the same images in the same run.
//
//   ocr_bench [--pages N] [--threads T] [--cli-openmp]
//                                              pages/s and character accuracy
//   ocr_bench --make-pdfs DIR COUNT            writes COUNT scanned PDFs (for
//                                              the ingest comparison)
//   ocr_bench --deskew [--repeat N]            the image driver on a dense A4
//                                              page and on a drawing: time and
//                                              characters of Tesseract alone,
//                                              of the region pass as it was
//                                              (every region) and as it is
//                                              (letters of words read left out)
//   ocr_bench --write-deskew-images DIR        writes those two images as PNG
//
// Ours: `_raw_ocr` on each PNG file (decode, then Tesseract through the
// engine pool), on one thread and on T threads (default: one per hardware
// thread, as the folder walk uses). The whole image driver (`_ocr_image`,
// plain pass plus the region deskew pass) is timed on one thread as well.
// Theirs: `tesseract PAGE.png stdout`, one process per page, with
// OMP_THREAD_LIMIT=1 (as ours) one page at a time and T at a time; with
// --cli-openmp also one page at a time with its OpenMP threads on (on a busy
// machine its spinning threads can take minutes per page). Accuracy is 1 - (edit distance / length) of
// the recognised text against the text drawn, both with white space runs
// made single blanks and letters lower-cased.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/ocr.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zirn::readers::Image;

constexpr const char* WORDS[] = {
    "invoice", "shipment", "container", "harbour",  "customs", "declaration", "vessel",   "cargo",
    "weight",  "total",    "number",    "freight",  "manifest", "quantity",   "delivery", "address",
    "station", "pressure", "valve",     "pipeline", "section",  "drawing",    "revision", "approved",
    "2024",    "4471",     "12345",     "0.75",     "north",    "south",      "east",     "west"};

struct Page {
  std::string text;  // the lines drawn, joined by "\n"
  fs::path png;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::vector<std::string> page_lines(std::mt19937& random) {
  std::vector<std::string> lines;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(WORDS) - 1);
  for (int line = 0; line < 36; ++line) {
    std::string text;
    for (int word = 0; word < 7; ++word) text += std::string(word ? " " : "") + WORDS[pick(random)];
    lines.push_back(zirn::to_upper(text));
  }
  return lines;
}

std::string normalised(std::string_view text) {
  return zirn::join(zirn::split_whitespace(zirn::to_lower(text)), " ");
}

double accuracy(const std::string& truth, const std::string& read) {
  const std::u32string a = zirn::to_u32(normalised(truth));
  const std::u32string b = zirn::to_u32(normalised(read));
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return a.empty() ? 1.0 : 1.0 - static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

// Runs `read(page)` for every page on `threads` threads; returns the texts
// and the wall time.
template <typename Read>
std::pair<std::vector<std::string>, double> run(const std::vector<Page>& pages, std::size_t threads, Read read) {
  std::vector<std::string> texts(pages.size());
  std::atomic<std::size_t> next{0};
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t at = next++; at < pages.size(); at = next++) texts[at] = read(pages[at]);
      });
    }
  }
  return {texts, seconds_since(start)};
}

std::string tesseract_program(const Page& page, bool openmp) {
  zirn::ProcessOptions options;
  options.argv = {"tesseract", page.png.string(), "stdout"};
  if (!openmp) options.env_set = {{"OMP_THREAD_LIMIT", "1"}};
  options.timeout_seconds = 600;
  const zirn::ProcessResult result = zirn::run_process(options);
  if (!result.started) {
    std::fprintf(stderr, "tesseract did not start (Debian package tesseract-ocr): %s\n", result.error.c_str());
    std::exit(1);
  }
  return result.out;
}

void report(const char* name, const std::vector<Page>& pages, const std::pair<std::vector<std::string>, double>& got,
            double baseline_seconds) {
  double total = 0;
  for (std::size_t at = 0; at < pages.size(); ++at) total += accuracy(pages[at].text, got.first[at]);
  std::printf("  %-44s %7.2f s  %6.3f pages/s  accuracy %.4f", name, got.second, pages.size() / got.second,
              total / pages.size());
  if (baseline_seconds > 0) std::printf("  time x%.2f of ours", got.second / baseline_seconds);
  std::printf("\n");
  std::fflush(stdout);
}

// The two images of the deskew comparison.
struct Sample {
  const char* name;
  zirn::readers::Image image;
};

std::vector<Sample> deskew_samples() {
  std::mt19937 random(11);
  std::vector<std::string> lines;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(WORDS) - 1);
  for (int line = 0; line < 70; ++line) {
    std::string text;
    for (int word = 0; word < 12; ++word) text += std::string(word ? " " : "") + WORDS[pick(random)];
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    lines.push_back(text + ".");
  }
  return {{"dense A4 page", zirn::readers::testing::dense_page(lines)},
          {"drawing with angled labels", zirn::readers::testing::drawing_with_angled_labels()}};
}

int write_deskew_images(const fs::path& dir) {
  fs::create_directories(dir);
  for (const Sample& sample : deskew_samples()) {
    std::string name = sample.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    std::ofstream(dir / (name + ".png"), std::ios::binary)
        << zirn::readers::encode_image(sample.image, zirn::readers::ImageFormat::png);
  }
  return 0;
}

// One way of reading an image: its text.
struct Reader {
  const char* name;
  std::string (*read)(const std::string& path);
};

std::string tesseract_alone(const std::string& path) { return zirn::readers::_raw_ocr(path).text; }

// The driver as it was: the plain pass, then every region of the image.
std::string driver_before(const std::string& path) {
  std::string text = zirn::readers::_raw_ocr(path).text;
  const std::string extra = zirn::readers::_rotation_ocr_regions(path);
  if (!extra.empty()) text = text.empty() ? extra : text + "\n" + extra;
  return text;
}

std::string driver_after(const std::string& path) { return zirn::readers::_ocr_image(path).text; }

int deskew(int repeat) {
  zirn::TempDir dir("zirn-ocr-deskew-");
  write_deskew_images(dir.path());
  const Reader readers[] = {{"Tesseract alone", tesseract_alone},
                            {"driver before (every region)", driver_before},
                            {"driver after (read words left out)", driver_after}};
  std::printf("Image OCR driver, 1 thread, %d run(s) each, readers alternating; load %s\n", repeat,
              load_average().c_str());
  tesseract_alone((dir.path() / "drawing-with-angled-labels.png").string());  // loads the language data once
  for (const Sample& sample : deskew_samples()) {
    std::string name = sample.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::string path = (dir.path() / (name + ".png")).string();
    std::vector<double> seconds(std::size(readers), 0);
    std::vector<std::size_t> characters(std::size(readers), 0);
    for (int run = 0; run < repeat; ++run) {
      for (std::size_t at = 0; at < std::size(readers); ++at) {
        const Clock::time_point start = Clock::now();
        characters[at] = zirn::code_point_count(readers[at].read(path));
        seconds[at] += seconds_since(start);
      }
    }
    std::printf("%s (%d x %d):\n", sample.name, sample.image.width, sample.image.height);
    for (std::size_t at = 0; at < std::size(readers); ++at) {
      std::printf("  %-36s %8.2f s/page  %6zu characters  time x%.2f of before\n", readers[at].name,
                  seconds[at] / repeat, characters[at], seconds[at] / seconds[1]);
    }
    std::fflush(stdout);
  }
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}

int make_pdfs(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::mt19937 random(7);
  for (int at = 0; at < count; ++at) {
    zirn::readers::testing::PdfPageSpec page;
    page.images = {zirn::readers::testing::pdf_jpeg_image(zirn::readers::testing::page_image(page_lines(random)))};
    const std::string pdf = zirn::readers::testing::scanned_pdf({page});
    std::ofstream(dir / ("scan-" + std::to_string(at) + ".pdf"), std::ios::binary) << pdf;
  }
  std::printf("%d scanned PDFs in %s\n", count, dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t page_count = 8;
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  bool cli_openmp = false;
  for (int at = 1; at < argc; ++at) {
    const std::string arg = argv[at];
    if (arg == "--make-pdfs" && at + 2 < argc) return make_pdfs(argv[at + 1], std::atoi(argv[at + 2]));
    if (arg == "--write-deskew-images" && at + 1 < argc) return write_deskew_images(argv[at + 1]);
    if (arg == "--deskew") {
      const int repeat = at + 2 < argc && std::string(argv[at + 1]) == "--repeat" ? std::atoi(argv[at + 2]) : 1;
      return deskew(std::max(repeat, 1));
    }
    if (arg == "--pages" && at + 1 < argc) page_count = static_cast<std::size_t>(std::atoi(argv[++at]));
    if (arg == "--threads" && at + 1 < argc) threads = static_cast<std::size_t>(std::atoi(argv[++at]));
    if (arg == "--cli-openmp") cli_openmp = true;
  }
  zirn::TempDir dir("zirn-ocr-bench-");
  std::mt19937 random(42);
  std::vector<Page> pages;
  for (std::size_t at = 0; at < page_count; ++at) {
    const std::vector<std::string> lines = page_lines(random);
    Page page{zirn::join(lines, "\n"), dir.path() / ("page-" + std::to_string(at) + ".png")};
    std::ofstream(page.png, std::ios::binary)
        << zirn::readers::encode_image(zirn::readers::testing::page_image(lines), zirn::readers::ImageFormat::png);
    pages.push_back(std::move(page));
  }
  std::printf("OCR of %zu generated 300-dpi pages (2550 x 3300, 36 lines); threads %zu; load %s\n", pages.size(),
              threads, load_average().c_str());
  std::fflush(stdout);
  const auto ours_read = [](const Page& page) { return zirn::readers::_raw_ocr(page.png.string()).text; };
  run({pages.front()}, 1, ours_read);  // loads the language data once
  const auto ours_one = run(pages, 1, ours_read);
  report("ours, plain OCR, 1 thread", pages, ours_one, 0);
  const auto theirs_one = run(pages, 1, [](const Page& page) { return tesseract_program(page, false); });
  report("tesseract program, 1 at a time, OMP 1", pages, theirs_one, ours_one.second);
  if (cli_openmp) {
    const auto theirs_omp = run(pages, 1, [](const Page& page) { return tesseract_program(page, true); });
    report("tesseract program, 1 at a time, OpenMP on", pages, theirs_omp, ours_one.second);
  }
  const auto ours_many = run(pages, threads, ours_read);
  report("ours, plain OCR, all threads", pages, ours_many, 0);
  const auto theirs_many = run(pages, threads, [](const Page& page) { return tesseract_program(page, false); });
  report("tesseract program, all threads, OMP 1", pages, theirs_many, ours_many.second);
  const auto driver = run(pages, 1, [](const Page& page) { return zirn::readers::_ocr_image(page.png.string()).text; });
  report("ours, image driver (plain + deskew), 1 thread", pages, driver, ours_one.second);
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}
