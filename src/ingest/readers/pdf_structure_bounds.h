#pragma once
// How deeply the trees and chains of a PDF's objects nest, measured with a
// walk of our own before any PDF library walks them. On the reader's way
// through a file the libraries follow the page tree, the form fields, the
// /Parent links of widgets and the /Next links of actions by recursion
// (qpdf lists pages so, poppler builds form fields so, looks up inherited
// field keys up the /Parent chain, and parses actions so), so a file a few
// megabytes long, one object per level, overflows their stack; poppler's
// form fields also cost the square of their depth.
//
// Stateless; safe on any number of threads, each with its own QPDF.

#include <cstddef>
#include <optional>
#include <string>

class QPDF;

namespace zirn::readers {

class PdfObjects;

// Deepest form field tree read. Real forms nest a handful of levels; the
// PDF library's work on a field grows with the depth above it.
inline constexpr std::size_t MAX_FORM_FIELD_DEPTH = 32;
// Most fields times the depth of the deepest: the library's work on a form
// grows with both together (the square of the fields, in a deep form), so
// a form may be large or deep, but not both. A flat form may hold 100,000
// fields, one nested 32 levels deep about 3,000.
inline constexpr std::size_t MAX_FORM_FIELD_WORK = 100000;

// Why the objects of `pdf` (opened, nothing walked yet) must not be walked
// ("page tree: nesting deeper than 1000 levels", "form fields: a loop of
// links"); nullopt when they may. Measured: the page tree, the /Parent
// chains and actions (/A) of its annotations, the form fields and their
// actions; nothing the reader's libraries leave alone (outlines, name and
// number trees, the structure tree, the actions of the document, of pages
// and of events), which may nest and loop as it likes. A loop of actions,
// at which poppler stops, is measured as deep as poppler walks it at most;
// a loop elsewhere is refused.
// Each object is resolved once; the walk keeps its own stack, so no depth
// costs it call depth, and its time is linear in the objects it reaches.
// Objects are read through `objects`, made for `pdf`. Throws what qpdf
// throws on objects it cannot read.
std::optional<std::string> pdf_structure_fault(QPDF& pdf, PdfObjects& objects);

}  // namespace zirn::readers
