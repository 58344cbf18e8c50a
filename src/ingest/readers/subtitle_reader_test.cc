#include "ingest/readers/subtitle_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

struct Case {
  const char* name;
  std::string_view bytes;
  std::string_view text;
  std::string_view tag;
};

TEST(SubtitleReader, KeepsTheSpokenLines) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a.srt",
       "1\n00:00:01,000 --> 00:00:04,000\n<i>Hello</i> there\n\n2\n00:00:05,000 --> 00:00:06,500\nBye\n",
       "Hello there\nBye", "srt"},
      {"win.srt", "1\r\n00:00:01,000 --> 00:00:04,000\r\nHi\r\n", "Hi", "srt"},
      {"b.vtt", "WEBVTT\n\n00:01.000 --> 00:04.000\n<v Roger>Hi!\n", "Hi!", "vtt"},
      {"ids.vtt", "WEBVTT\n\nintro\n00:01.000 --> 00:02.000\nx\n\nNOTE this\n", "intro\nx\nNOTE this", "vtt"},
      // Dialogue that is a number, or starts like a clock, is kept; only a
      // number right before a timing line is a cue number.
      {"numbers.srt", "1\n00:00:01,000 --> 00:00:02,000\n2024\n10:30 at the station\n",
       "2024\n10:30 at the station", "srt"},
      {"wide.srt", "\xD9\xA3\n00:01 --> 00:02\nx\n", "x", "srt"},  // Arabic-Indic cue number
      {"tags.srt", "<i> </i>\n<b></b>\n", " ", "srt"},
      {"refs.srt", "  12  \n 00:01 --> 00:02 \nok &amp; fine\n", "ok &amp; fine", "srt"},
      // A leading byte-order mark goes, so the header and first cue are seen.
      {"bom.vtt", "\xEF\xBB\xBFWEBVTT\n\n1\n00:01.000 --> 00:02.000\nHi\n", "Hi", "vtt"},
      {"utf16.srt", "\xFF\xFE" "1\0\n\0" "-\0-\0>\0\n\0" "o\0k\0"sv, "ok", "srt"},
      {"bad.srt", "bad \xFF byte\n", "bad \xEF\xBF\xBD byte", "srt"},  // not read as Latin-1
      {"empty.srt", "", "", "srt"},
      {"UPPER.SRT", "Hi\n", "Hi", "SRT"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_subtitle(files.make(c.name, c.bytes));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
  EXPECT_EQ(read_subtitle(files.path("missing.srt")), (ReadResult{"", "read_error"}));
}

}  // namespace
}  // namespace zirn::readers
