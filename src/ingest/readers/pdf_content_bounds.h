#pragma once
// What the pages of a PDF make the PDF library do, measured before it does
// it: the bytes its content streams decode to (each form XObject counted
// every time it is drawn, a page that repeats an earlier one not at all: it
// is read once), how deeply they nest graphics states and marked content,
// and how deeply forms draw forms. The library keeps one saved
// state per open "q" and inflates a stream of zeros as willingly as a page
// of text, so a file of a few kilobytes can take gigabytes there.
//
// Stateless; safe on any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

// What one page draws, as far as reading it needs to know.
struct PdfPageFacts {
  // Pages with equal non-empty keys draw the same content streams with the
  // same resources on the same boxes, so they give the same text.
  std::string key;
  // Bytes of the file the page draws: its content streams and the XObjects
  // they draw by name, as stored (never more than the file).
  std::uint64_t stored_bytes = 0;
  // The page's /UserUnit: the size of its unit of length in points.
  double user_unit = 1.0;
};

struct PdfContentReport {
  // Why the pages must not be read ("graphics states: nesting deeper than
  // 1000 levels", "page tree: nesting deeper than 1000 levels", "page
  // content expands past ... bytes, ..."); nullopt when they may.
  std::optional<std::string> fault;
  // Whether the measuring parser could read the file: when it could not,
  // the fault says so, and the PDF library may still say why better. Also
  // true when it could not but the raw bytes leave the library's open in
  // doubt (a stream's filters given by reference): the fault stands alone.
  bool opened = false;
  // One entry per page in page order, as the PDF library lists the pages
  // (see measure_pdf_content); empty when they could not be listed.
  std::vector<PdfPageFacts> pages;
};

// Measures the PDF file `bytes`: the filters its streams ask for
// (scan_pdf_filters, then the arrays it names by reference, and those of
// inline images), the nesting of its trees and chains of objects
// (pdf_structure_fault), then its pages against the nesting bound
// (MAX_NESTING_DEPTH) and the file's expansion bound (`allowance` bytes in
// all of decoded content, decoded object streams and parsed object text;
// each annotation counts for every page that lists it; the font files,
// profiles, functions and shadings poppler builds again for each page,
// form or use count against ten times `allowance`). Pages are listed as
// poppler lists them: a kid typed /Page, or without /Kids, is a page; the
// listing ends where poppler's does, and after the root's /Count of pages.
// A file the measuring parser cannot open or walk is a fault too ("could
// not be measured (...)"); a content stream it cannot decode is left to the
// PDF library. Never throws but std::bad_alloc.
PdfContentReport measure_pdf_content(std::string_view bytes, std::uint64_t allowance);

}  // namespace zirn::readers
