#pragma once
// Citation library: BibTeX entries and file names become citation metadata,
// metadata becomes author-year labels and reference lists.
//
// Every function here is pure (no files, no state beyond patterns compiled at
// load), never throws on text input and may run on any number of threads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirn {

// Bibliographic metadata of one source file: lower-case field name -> text.
// BibTeX form: `key`, `type`, then any of author, year, title, doi, journal,
// booktitle, pages, file, arxiv, eprint, volume, number, publisher, url.
// File-name form: {arxiv_id, year}, {author, year} or {year}. A field holding
// the empty text counts as absent when formatting. (The same alias is
// declared by the corpus keeper, which stores these records.)
using CitationMeta = std::map<std::string, std::string>;
// Source file path -> that file's metadata (iterated in path order).
using CitationMap = std::map<std::string, CitationMeta>;

// The field's value, or "" when it is missing.
std::string citation_field(const CitationMeta& meta, const std::string& name);

// --- BibTeX and file names ---------------------------------------------------

// All entries of one .bib text that have an `author` or `title` field, in text
// order. An entry runs from "@type{key," to the first later line whose first
// non-blank character is "}". Field values: braced (one nested level), quoted
// or a bare number; "\&" -> "&", "\%" -> "%", braces dropped, trimmed.
// Linear in the text length, whatever the text holds.
std::vector<CitationMeta> parse_bibtex(std::string_view text);

// Metadata from a file name or path (last component used), or nullopt.
// Rules, first match wins: arXiv id ("2301.12345v2.pdf"), Surname_2019[_...],
// compact surname2019*.pdf, then any year 19xx/20xx in the stem.
std::optional<CitationMeta> extract_from_filename(std::string_view filename);

// Ties BibTeX entries to files: pass 1 the entry's `file` field, pass 2 key
// and file stem containing one another, pass 3 surname and year in the file
// name. Each entry goes to at most one path; keys are paths from `file_paths`.
CitationMap match_bib_to_files(const std::vector<CitationMeta>& bib_entries,
                               const std::vector<std::string>& file_paths);

// --- Author forms -------------------------------------------------------------

// "Varga", "Varga & Okafor" or "Varga et al." from a BibTeX author list
// (names split at " and ", lower-case, white space on both sides). "" for "".
std::string author_short(std::string_view author_str);
// Every author as "Surname, I.", joined with ", " (no " & ", no "et al.").
std::string _abbreviate_authors(std::string_view author_str);

// --- Labels, references, inline rewriting --------------------------------------

// A page number kept as its decimal digits (leading zeros dropped, "0" kept),
// so a page of any length is a page and nothing overflows.
using PageNumber = std::string;

// "[Alder & Birch, 2021, p.4]"; "" when the record has neither author nor year.
std::string format_citation(const CitationMeta& meta,
                            const std::optional<PageNumber>& page = std::nullopt);
// "Alder, R., Birch, H. (2021) Reading Trees. Forest Notes, 12(3), 45--67. doi:..."
std::string format_reference(const CitationMeta& meta);
// The page of the first "[Page N]" marker (case-insensitive, N any digits), or nullopt.
std::optional<PageNumber> extract_page(std::string_view chunk_text);

// Replaces each "[N]" whose N names a source label (1-based) by an author-year
// label, or by the bracketed short file label when the source has no usable
// metadata, and appends "\n\nReferences:\n" with one line per distinct work.
// A label is "path:line" (line = ASCII digits) or a bare path. `chunk_texts`
// parallels the labels and only supplies page numbers; it may be shorter.
// Markers without a label, "[K...]" markers and over-long numbers stay as
// written; replacement texts are inserted literally.
std::string format_inline_citations(std::string_view answer,
                                    const std::vector<std::string>& source_labels,
                                    const CitationMap& citation_meta,
                                    const std::vector<std::string>& chunk_texts = {});

// Helpers of the rewriting, exposed for tests.
// The record under `source_path` (even an empty one), else the record of the
// first path, in map order, whose file name equals that of `source_path`.
const CitationMeta* _find_citation_meta(const std::string& source_path,
                                        const CitationMap& citation_meta);
// "setup.md:42" for "docs/guide/setup.md:42", "notes.txt" for "/data/notes.txt".
std::string _fallback_label(std::string_view src_label);
// Splits "path:123" into ("path", "123"); a label whose text after the last
// ":" is not a run of ASCII digits is all path (URLs, drive letters).
std::pair<std::string, std::optional<std::string>> split_source_label(std::string_view label);

}  // namespace zirn
