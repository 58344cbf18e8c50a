/*
 * Builds the catalog (object 1), the page tree (2), the font (3), then a page and its content
 * stream for each page (4 and 5 for the first, 6 and 7 for the second, and so on), and, when a
 * password is given, the encryption dictionary last. Rc4Security works out every key once from the
 * password when it is built. encrypt then gives each content stream its own key from its object
 * number. Objects are written in order while their byte offsets are kept for the cross-reference
 * table.
 */
#pragma once
// Test helper: small valid PDF files written byte by byte. Each page draws its
// lines in Helvetica (WinAnsi), one line under the other; a page without
// lines has no content at all. Optionally encrypted with the standard
// security handler (RC4, 40-bit key), so tests can make both a PDF that
// needs a password and one that opens with the empty user password.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/text.h"

namespace zirn::readers::testing {

using PdfPage = std::vector<std::string>;  // lines of UTF-8 text (Latin-1 range)

struct PdfPassword {
  std::string user;   // "" opens without asking
  std::string owner;
};

namespace pdf_detail {

inline std::string unhex(std::string_view hex) {
  std::string bytes;
  // Reads two hex digits at a time, so an odd last digit is dropped; std::stoi throws on a pair
  // that is not hex.
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::string md5(std::string_view data) { return unhex(md5_hex(data)); }

// Key schedule, then a keystream XORed over a copy of the data, so the same call also decrypts;
// the key must not be empty, since `i % key.size()` divides by its size.
inline std::string rc4(std::string_view key, std::string_view data) {
  unsigned char state[256];
  for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + state[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(state[i], state[j]);
  }
  std::string out(data);
  for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + state[i]) & 0xFF;
    std::swap(state[i], state[j]);
    out[k] = static_cast<char>(out[k] ^ state[(state[i] + state[j]) & 0xFF]);
  }
  return out;
}

inline const std::string& padding() {
  static const std::string pad = unhex(
      "28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A");
  return pad;
}

inline std::string padded(std::string_view password) {
  std::string out(password.substr(0, 32));
  // Always 32 bytes: "abc" keeps its 3 bytes and takes the first 29 bytes of the pad.
  return out + padding().substr(0, 32 - out.size());
}

inline std::string le_bytes(std::uint32_t value, int count) {
  std::string out;
  // Least significant byte first: 0x01020304 with count 3 gives 04 03 02.
  for (int k = 0; k < count; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
  return out;
}

// Revision 2 of the standard security handler.
struct Rc4Security {
  // As uint32 this is 0xFFFFFFFC, which le_bytes writes as FC FF FF FF.
  static constexpr std::int32_t PERMISSIONS = -4;
  std::string id = unhex("0123456789ABCDEF0123456789ABCDEF");
  std::string owner_entry;
  std::string user_entry;
  std::string file_key;

  explicit Rc4Security(const PdfPassword& password) {
    // An empty owner password falls back to the user password.
    const std::string owner = password.owner.empty() ? password.user : password.owner;
    owner_entry = rc4(md5(padded(owner)).substr(0, 5), padded(password.user));
    // The file key is the first 5 bytes (40 bits) of the MD5 of the padded user password, the
    // owner entry, the permissions and the ID, in that order.
    file_key = md5(padded(password.user) + owner_entry +
                   le_bytes(static_cast<std::uint32_t>(PERMISSIONS), 4) + id)
                   .substr(0, 5);
    // A reader tests a user password by repeating this step and comparing the result with /U.
    user_entry = rc4(file_key, padding());
  }
  std::string encrypt(int object_number, std::string_view data) const {
    // Each object gets a key of its own: the file key, 3 bytes of object number and a generation
    // of 0 in 2 bytes, hashed and cut to 10 bytes (5 of key plus 5).
    const std::string key =
        md5(file_key + le_bytes(static_cast<std::uint32_t>(object_number), 3) + le_bytes(0, 2))
            .substr(0, 10);
    return rc4(key, data);
  }
};

inline std::string hex_string(std::string_view bytes) {
  std::string out = "<";
  char buffer[3];
  for (const char c : bytes) {
    // Two hex digits and the terminating NUL fill the 3-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned char>(c));
    out += buffer;
  }
  return out + ">";
}

// A PDF string literal in WinAnsi bytes (code points above U+00FF become '?').
inline std::string literal(std::string_view utf8) {
  std::string out = "(";
  for (const char32_t code_point : to_u32(utf8)) {
    const char32_t byte = code_point > 0xFF ? U'?' : code_point;
    // The string delimiters and the backslash are escaped, so a line such as "a(b" still ends the
    // literal in the right place.
    if (byte == U'(' || byte == U')' || byte == U'\\') out.push_back('\\');
    out.push_back(static_cast<char>(byte));
  }
  return out + ")";
}

inline std::string content_stream(const PdfPage& lines) {
  // The stream object is still written, with /Length 0, so the object numbers of later pages do
  // not shift.
  if (lines.empty()) return "";
  // 16 TL sets the leading, and each T* moves down by it, so lines run from (72, 720) downward 16
  // units apart.
  std::string stream = "BT /F1 12 Tf 16 TL 72 720 Td\n";
  for (const std::string& line : lines) stream += literal(line) + " Tj T*\n";
  return stream + "ET\n";
}

}  // namespace pdf_detail

// The bytes of a PDF with `pages` in order (no pages at all is allowed).
inline std::string make_pdf(const std::vector<PdfPage>& pages,
                            const std::optional<PdfPassword>& password = std::nullopt) {
  using namespace pdf_detail;
  std::optional<Rc4Security> security;
  if (password) security.emplace(*password);
  std::vector<std::string> objects;  // object k + 1
  std::string kids;
  for (std::size_t page = 0; page < pages.size(); ++page) {
    // Page k is object 4 + 2k, with its content at 5 + 2k: page 2 is object 8 and its content
    // object 9.
    kids += std::to_string(4 + 2 * page) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t page = 0; page < pages.size(); ++page) {
    const int content_number = static_cast<int>(5 + 2 * page);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(content_number) + " 0 R >>");
    std::string stream = content_stream(pages[page]);
    // Content streams are the only data encrypted here; each is keyed by its own object number.
    if (security) stream = security->encrypt(content_number, stream);
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  if (security) {
    // Being pushed last, this dictionary is object number objects.size(), which the trailer's
    // /Encrypt uses.
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O " + hex_string(security->owner_entry) +
                      " /U " + hex_string(security->user_entry) + " /P " +
                      std::to_string(Rc4Security::PERMISSIONS) + " >>");
  }
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // Each offset is taken before its object is appended, so it points at the "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (const std::size_t offset : offsets) {
    // Each entry is exactly 20 bytes, as the table format requires.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  if (security) {
    // Both IDs are the `id` that went into the file key; a different first ID would yield a
    // different key.
    pdf += " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID [" + hex_string(security->id) +
           " " + hex_string(security->id) + "]";
  }
  return pdf + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

}  // namespace zirn::readers::testing
