/*
 * Parses a general XML file into a flat element tree and turns that tree into lines of text.
 * prepare makes the bytes readable by expat, converting any declared encoding expat lacks into
 * UTF-8. parse_xml feeds the bytes in chunks to a namespace-aware parser whose callbacks build the
 * tree through TreeBuilder, stopping on depth, element-count and text limits and on external or
 * undefined entities. read_xml_bytes walks the tree into "name: text" lines, and read_xml loads
 * the file under reader_limits and turns every failure, exceptions included, into an "xml_error: "
 * tag.
 */
#include "ingest/readers/xml_reader.h"

// Debian's expat is built with DTD support; the declarations of its entity
// expansion limits are only visible with this defined.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <memory>

#include "common/text.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

// expat joins the namespace URI and the local name with this character, e.g. "urn:x}item"; start
// keeps only what follows the last one.
constexpr char NAMESPACE_SEPARATOR = '}';
// XML_Parse takes an int length, so input is fed in 16 MiB pieces.
constexpr std::size_t FEED_BYTES = 16u << 20;

using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

// The input as expat should see it, and the encoding to force (nullptr:
// let expat read the byte-order mark and declaration itself).
struct PreparedInput {
  // Points at the caller's bytes, or at `converted` once a conversion was made.
  std::string_view bytes;
  std::string converted;
  const char* forced_encoding = nullptr;
};

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The encoding named in an ASCII-compatible XML declaration, if any.
std::optional<std::string> declared_encoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return std::nullopt;
  // Only the first 1024 bytes are searched; without a closing ?> the whole head serves as the
  // declaration.
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024));
  const std::size_t end = head.find("?>");
  const std::string_view declaration = head.substr(0, end);
  // Example: encoding = 'windows-1252' gives windows-1252; an unquoted or unterminated value gives
  // nullopt.
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  while (at < declaration.size() && (declaration[at] == ' ' || declaration[at] == '\t' ||
                                     declaration[at] == '\r' || declaration[at] == '\n')) {
    ++at;
  }
  if (at >= declaration.size() || declaration[at] != '=') return std::nullopt;
  ++at;
  while (at < declaration.size() && (declaration[at] == ' ' || declaration[at] == '\t')) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) {
    return std::nullopt;
  }
  const char quote = declaration[at];
  const std::size_t close = declaration.find(quote, at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(declaration.substr(at + 1, close - at - 1));
}

bool expat_reads_natively(const std::string& encoding) {
  const std::string name = ascii_lower(encoding);
  return name == "utf-8" || name == "utf-16" || name == "utf-16le" || name == "utf-16be" ||
         name == "iso-8859-1" || name == "us-ascii";
}

PreparedInput prepare(std::string_view bytes) {
  PreparedInput input{bytes, {}, nullptr};
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF") || starts_with_bytes(bytes, "\xFF\xFE") ||
      starts_with_bytes(bytes, "\xFE\xFF") || starts_with_bytes(bytes, std::string_view("\0<", 2)) ||
      starts_with_bytes(bytes, std::string_view("<\0", 2))) {
    return input;  // byte-order mark or UTF-16: expat detects these
  }
  const std::optional<std::string> declared = declared_encoding(bytes);
  // With no declaration, or an encoding expat decodes itself, the bytes pass through unchanged.
  if (!declared || expat_reads_natively(*declared)) return input;
  std::optional<std::string> converted = decode_charset(bytes, *declared);
  // If the charset cannot be decoded, the bytes are repaired as UTF-8 instead of failing.
  input.converted = converted ? std::move(*converted) : repair_utf8(bytes);
  input.bytes = input.converted;
  // Forcing UTF-8 makes expat ignore the declaration, which still names the original charset.
  input.forced_encoding = "UTF-8";
  return input;
}

// Builds the element tree from expat's callbacks the way a tree builder
// does: pending character data goes to the text of the element last opened
// or the tail of the element last closed.
class TreeBuilder {
 public:
  TreeBuilder(XML_Parser parser, const XmlLimits& limits) : parser_(parser), limits_(limits) {}

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** /*attributes*/) {
    static_cast<TreeBuilder*>(self)->start(name);
  }
  static void XMLCALL on_end(void* self, const XML_Char* /*name*/) {
    static_cast<TreeBuilder*>(self)->end();
  }
  static void XMLCALL on_data(void* self, const XML_Char* data, int length) {
    static_cast<TreeBuilder*>(self)->data(std::string_view(data, static_cast<std::size_t>(length)));
  }
  // This handler receives the parser rather than user data, so the builder is fetched through
  // XML_GetUserData. Returning an error aborts the parse, and error_ supplies the message.
  static int XMLCALL on_external_entity(XML_Parser parser, const XML_Char* /*context*/,
                                        const XML_Char* /*base*/, const XML_Char* /*system_id*/,
                                        const XML_Char* /*public_id*/) {
    auto* self = static_cast<TreeBuilder*>(XML_GetUserData(parser));
    self->error_ = "external entity references are not resolved";
    return XML_STATUS_ERROR;
  }
  // Parameter entities are skipped silently; a skipped general entity reference fails the parse.
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int parameter) {
    if (parameter) return;
    static_cast<TreeBuilder*>(self)->stop("undefined entity &" + std::string(name) + ";");
  }

  XmlTree take() { return std::move(tree_); }
  const std::string& error() const { return error_; }

 private:
  // Only the first reason is kept; expat then returns an error, which parse_xml replaces with this
  // message.
  void stop(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Text collected so far belongs before this element, so it is flushed first.
  void start(const XML_Char* name) {
    flush();
    // Checked before the element is added, so at most max_depth elements are open and max_elements
    // exist in all.
    if (open_.size() >= limits_.max_depth) {
      return stop(nesting_too_deep_message(limits_.max_depth));
    }
    if (tree_.elements.size() >= limits_.max_elements) {
      return stop("more than " + std::to_string(limits_.max_elements) + " elements");
    }
    std::string_view full(name);
    const std::size_t separator = full.rfind(NAMESPACE_SEPARATOR);
    XmlTree::Element element;
    element.name = separator == std::string_view::npos ? full : full.substr(separator + 1);
    tree_.elements.push_back(std::move(element));
    const auto index = static_cast<std::uint32_t>(tree_.elements.size() - 1);
    // Children are stored as indexes into the flat elements vector, and the root is always index
    // 0.
    if (!open_.empty()) tree_.elements[open_.back()].children.push_back(index);
    open_.push_back(index);
    last_ = index;
    last_closed_ = false;
  }

  void end() {
    flush();
    last_ = open_.back();
    open_.pop_back();
    last_closed_ = true;
  }

  // Every character callback counts against max_text_bytes for the whole document, including
  // whitespace between elements.
  void data(std::string_view text) {
    bytes_ += text.size();
    if (bytes_ > limits_.max_text_bytes) {
      return stop("text longer than the reader limit of " + std::to_string(limits_.max_text_bytes) +
                  " bytes");
    }
    pending_.append(text);
  }

  // Example: <a>x<b>y</b>z</a> gives a.text "x", b.text "y" and b.tail "z". Text before the root
  // has no element and is dropped.
  void flush() {
    if (pending_.empty()) return;
    if (last_) {
      XmlTree::Element& element = tree_.elements[*last_];
      (last_closed_ ? element.tail : element.text) = std::move(pending_);
    }
    pending_.clear();
  }

  XML_Parser parser_;
  const XmlLimits& limits_;
  XmlTree tree_;
  std::vector<std::uint32_t> open_;
  std::optional<std::uint32_t> last_;
  bool last_closed_ = false;
  std::string pending_;
  std::size_t bytes_ = 0;
  std::string error_;
};

std::string position(XML_Parser parser) {
  return ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser));
}

void configure(XML_Parser parser, TreeBuilder& builder) {
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, &TreeBuilder::on_start, &TreeBuilder::on_end);
  XML_SetCharacterDataHandler(parser, &TreeBuilder::on_data);
  XML_SetExternalEntityRefHandler(parser, &TreeBuilder::on_external_entity);
  XML_SetSkippedEntityHandler(parser, &TreeBuilder::on_skipped_entity);
  // Parameter entities are never loaded, and entity expansion may amplify the input at most 100
  // times once the output passes 8 MiB.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 100.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 8u << 20);
}

bool is_blank(const std::optional<std::string>& text) { return !text || strip(*text).empty(); }

}  // namespace

std::variant<XmlTree, std::string> parse_xml(std::string_view bytes, const XmlLimits& limits) {
  const PreparedInput input = prepare(bytes);
  // A non-null encoding overrides the document's own declaration.
  ParserHandle parser(XML_ParserCreateNS(input.forced_encoding, NAMESPACE_SEPARATOR), &XML_ParserFree);
  if (!parser) return std::string("out of memory");
  TreeBuilder builder(parser.get(), limits);
  configure(parser.get(), builder);
  std::string_view rest = input.bytes;
  // A do/while ensures that even empty input gets one final XML_Parse call, so expat reports the
  // missing root.
  do {
    const std::string_view chunk = rest.substr(0, std::min(rest.size(), FEED_BYTES));
    rest.remove_prefix(chunk.size());
    const XML_Status status = XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()),
                                        rest.empty() ? XML_TRUE : XML_FALSE);
    if (status == XML_STATUS_OK) continue;
    // A builder stop surfaces as an expat error, and the builder's own reason is preferred over
    // expat's generic one.
    std::string why = builder.error().empty() ? XML_ErrorString(XML_GetErrorCode(parser.get()))
                                              : builder.error();
    return why + position(parser.get());
  } while (!rest.empty());
  XmlTree tree = builder.take();
  if (tree.elements.empty()) return "no element found" + position(parser.get());
  return tree;
}

// Depth-first from the given element: its stripped text as "name: text", then its stripped tail,
// then the lines of each child; blank or absent text adds no line.
void _extract_xml_text(const XmlTree& tree, std::uint32_t element, std::vector<std::string>& texts) {
  const XmlTree::Element& node = tree.elements[element];
  if (!is_blank(node.text)) texts.push_back(node.name + ": " + std::string(strip(*node.text)));
  if (!is_blank(node.tail)) texts.emplace_back(strip(*node.tail));
  for (const std::uint32_t child : node.children) _extract_xml_text(tree, child, texts);
}

ReadResult read_xml_bytes(std::string_view bytes, const ReaderLimits& limits) {
  XmlLimits xml_limits;
  // Only the text limit comes from the reader limits; depth and element limits keep the XmlLimits
  // defaults.
  xml_limits.max_text_bytes = limits.max_text_bytes;
  auto parsed = parse_xml(bytes, xml_limits);
  if (auto* failure = std::get_if<std::string>(&parsed)) return {"", "xml_error: " + *failure};
  std::vector<std::string> lines;
  _extract_xml_text(std::get<XmlTree>(parsed), 0, lines);
  std::string text = join(lines, "\n");
  // The joined lines add names, ": " and newlines, so they can exceed the limit even when the raw
  // text did not.
  if (text.size() > limits.max_text_bytes) return {"", "xml_error: " + text_too_large_message(limits)};
  return {std::move(text), "xml"};
}

ReadResult read_xml(const std::string& path) {
  try {
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    if (auto* failure = std::get_if<LoadError>(&loaded)) return {"", "xml_error: " + failure->message};
    return read_xml_bytes(std::get<std::string>(loaded), limits);
  } catch (const std::exception& error) {
    return {"", std::string("xml_error: ") + error.what()};
  }
}

}  // namespace zirn::readers
