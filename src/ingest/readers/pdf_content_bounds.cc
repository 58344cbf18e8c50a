#include "ingest/readers/pdf_content_bounds.h"

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/hash.h"
#include "ingest/readers/pdf_content_scan.h"
#include "ingest/readers/pdf_fetch_traces.h"
#include "ingest/readers/pdf_filter_bounds.h"
#include "ingest/readers/pdf_function_bounds.h"
#include "ingest/readers/pdf_objects.h"
#include "ingest/readers/pdf_qpdf_view.h"
#include "ingest/readers/pdf_structure_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

using content_scan::ContentScan;
using content_scan::DrawnName;
using content_scan::resource_key;
using content_scan::states_message;

constexpr const char* CONTENT = "page content";
constexpr const char* RESOURCES = PDF_RESOURCE_DATA;
// Fields visited, a byte each.
constexpr const char* FIELD_SEARCH = "form field search";

// A composite font's predefined CMap, which poppler reads from its data
// files when it is not among those it keeps, building its tables again:
// about 2 MB held while the font lives, and as long to build as decoding
// this much.
constexpr std::uint64_t PREDEFINED_CMAP_HELD_BYTES = 2u << 20;
constexpr std::uint64_t PREDEFINED_CMAP_BUILD_BYTES = 128u << 10;
constexpr std::size_t READER_CMAPS = 4;
// Embedded CMaps using one another, as deep as real ones go and more.
constexpr std::size_t MAX_USED_CMAPS = 32;

// How often the data piped through holds a word.
class WordCounter final : public Pipeline {
 public:
  explicit WordCounter(std::string word) : Pipeline("zirn word counter", nullptr), word_(std::move(word)) {}
  void write(unsigned char const* data, size_t length) override {
    seen_.append(reinterpret_cast<const char*>(data), length);
    std::size_t from = 0;
    for (std::size_t at; (at = seen_.find(word_, from)) != std::string::npos; from = at + word_.size()) ++count_;
    // Keeps the end a word cut between two writes may begin in.
    const std::size_t keep = std::min(seen_.size() - from, word_.size() - 1);
    seen_.erase(0, seen_.size() - keep);
  }
  void finish() override {}
  std::uint64_t count() const { return count_; }

 private:
  const std::string word_;
  std::string seen_;
  std::uint64_t count_ = 0;
};

// poppler decodes a simple font's file, a /ToUnicode or an ICC profile set
// by cs again each time it builds them, for every page and form that uses
// them, and builds and runs functions and shadings again at every use: real
// manuals repeat up to about 100 times their size so. What it builds again
// and does not keep has an allowance of its own, this many times the
// file's.
constexpr std::uint64_t REBUILD_FACTOR = 10;

// The attributes a page takes from the nodes above it when it has none of
// its own, as written (references stay references), each with what names
// it in a page's key: a reference names itself, a direct value the node
// that holds it, so a page's key stays short however much it inherits.
constexpr std::array<const char*, 4> INHERITED = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};
struct Inherited {
  std::array<QPDFObjectHandle, INHERITED.size()> values;
  std::array<std::string, INHERITED.size()> names;
  // Of a direct value, the key of the node that holds it; else 0.
  std::array<std::uint64_t, INHERITED.size()> holders{};
};

// Whether a dictionary's value as written is there (a reference is).
bool present(QPDFObjectHandle value) { return value.isIndirect() || !value.isNull(); }

// The page's own value of INHERITED[which], else the one it inherits.
QPDFObjectHandle attribute(QPDFObjectHandle page, std::size_t which, const Inherited& inherited) {
  QPDFObjectHandle own = page.getKey(INHERITED[which]);
  return present(own) ? own : inherited.values[which];
}

// What the node `node`, found at `reference`, passes on to its kids.
Inherited passed_on(QPDFObjectHandle reference, QPDFObjectHandle node, const Inherited& above) {
  Inherited inherited = above;
  for (std::size_t which = 0; which < INHERITED.size(); ++which) {
    QPDFObjectHandle own = node.getKey(INHERITED[which]);
    if (!present(own)) continue;
    inherited.values[which] = own;
    inherited.names[which] = own.isIndirect() ? own.unparse() : "^" + reference.unparse() + INHERITED[which];
    inherited.holders[which] = own.isIndirect() ? 0 : object_key(reference.getObjGen());
  }
  return inherited;
}

// The decoded bytes a page makes the library handle: its content streams,
// every form it draws as many times as it draws it (forms that draw forms
// included), and the appearances of its annotations. Each form and each
// annotation is measured once; forms are walked with a stack of our own, so
// their nesting costs no call depth. The graphics states open at once are
// counted along the whole chain of forms: the library draws a form inside
// the states open where it is drawn, and saves one more for it.
class PageMeasure {
 public:
  // What poppler decodes again, each time it builds the fonts and colour
  // spaces of a page or a form, is charged to `rebuilds`.
  // `fields` are the form's fields, searched for each widget of a page.
  // With `cmaps_thrash`, each build of a font that loads a predefined CMap
  // loads it again (the file loads more than poppler keeps).
  PageMeasure(PdfObjects& objects, PdfBudget& budget, PdfBudget& rebuilds, std::uint64_t fields, bool cmaps_thrash)
      : objects_(objects),
        budget_(budget),
        rebuilds_(rebuilds),
        fields_(fields),
        cmaps_thrash_(cmaps_thrash),
        traces_(objects, budget, rebuilds) {}

  // Whether the fonts measured load more predefined CMaps than poppler
  // keeps: measured without `cmaps_thrash`, the first ones were charged
  // too little.
  bool cmaps_thrash() const { return cmaps_thrash_; }

  // Adds the bytes of the page `page` (a dictionary) to the running total
  // and returns what the page draws as stored; throws PdfMeasureFault past
  // a bound.
  std::uint64_t add_page(QPDFObjectHandle page, const Inherited& inherited) {
    // Inherited as written in a node, the library holds them once.
    const std::uint64_t holder = present(page.getKey("/Resources")) ? 0 : inherited.holders[0];
    QPDFObjectHandle resources = shared(attribute(page, 0, inherited), holder == 0 ? 0 : holder | HELD_BY_NODE, true,
                                        [&](QPDFObjectHandle found) { add_resource_dictionaries(found); });
    ContentScan scan(budget_.room(), budget_.message(CONTENT));
    std::uint64_t stored = 0;
    for (QPDFObjectHandle stream : contents(page)) {
      stored = saturating_add(stored, stored_length(stream));
      objects_.check_predictors(stream, CONTENT);
      scan.scan(stream);
    }
    scan.finish();
    budget_.charge(scan.bytes(), CONTENT);
    rebuilds_.charge(uses_.cost(resources, scan.uses()), PDF_RESOURCE_USES);
    hold_dash(scan);
    check_states(scan.deepest_states());
    check_inline_filters(scan);
    add_images(resources, scan.drawn());
    stored = saturating_add(stored, xobjects_stored(scan.drawn(), resources));
    for (const DrawnForm& drawn : forms_drawn(scan, resources)) {
      const FormCost& cost = cost_of(drawn.form);
      budget_.charge(saturating_mul(drawn.times, cost.bytes), CONTENT);
      rebuilds_.charge(saturating_mul(drawn.times, cost.rebuilt), CONTENT);
      rebuilds_.charge(borrow(resources, cost.borrowed, drawn.times, nullptr), PDF_RESOURCE_USES);
      check_states(drawn.states + 1 + cost.states);
      draw_again(cost.trace, drawn.times);
    }
    // The library reads and draws a page's annotations with the page, every
    // time.
    const AnnotationCost annotations = annotations_of(page);
    budget_.charge(annotations.text, PDF_OBJECT_TEXT);
    budget_.charge(annotations.scripts, RESOURCES);
    budget_.charge(annotations.drawn.bytes, CONTENT);
    rebuilds_.charge(annotations.drawn.rebuilt, CONTENT);
    // poppler finds each widget's field by searching all of the form's.
    rebuilds_.charge(saturating_mul(annotations.widgets, fields_), FIELD_SEARCH);
    // Appearances are drawn with the page's resources below their own.
    rebuilds_.charge(borrow(resources, annotations.drawn.borrowed, 1, nullptr), PDF_RESOURCE_USES);
    check_states(annotations.drawn.states);
    return stored;
  }

 private:
  // A form as one stream draws it.
  struct DrawnForm {
    QPDFObjectHandle form;
    std::uint64_t times = 0;  // how often
    std::size_t states = 0;   // the most graphics states open where it is drawn
  };

  // What drawing a form costs, forms it draws included, and what building
  // its resources fetches (NO_TRACE: nothing).
  struct FormCost {
    std::uint64_t bytes = 0;
    std::size_t states = 0;  // the most graphics states it opens at once
    std::size_t trace = NO_TRACE;
    std::uint64_t rebuilt = 0;  // built again each time it is drawn
    // The uses of names its resources lack (its own and those the forms it
    // draws pass up), with how often each time it is drawn: poppler looks
    // them up in the resources of what draws it.
    PdfResourceUses::Uses borrowed;
  };

  static constexpr std::size_t NO_TRACE = PdfFetchTraces::NONE;
  // Kinds of shared objects, set in the keys of their traces.
  static constexpr std::uint64_t FORM = 1ull << 63;
  static constexpr std::uint64_t ANNOTATIONS = 1ull << 62;
  static constexpr std::uint64_t HELD_BY_NODE = 1ull << 61;

  // What annotations cost a page: their text, parsed, and their
  // appearances, drawn.
  struct AnnotationCost {
    std::uint64_t text = 0;
    std::uint64_t scripts = 0;  // decoded, kept with the page
    FormCost drawn;
    std::uint64_t widgets = 0;
  };

  struct ActionCost {
    std::uint64_t text = 0;     // of the actions held by reference
    std::uint64_t scripts = 0;  // decoded
  };

  struct Frame {
    QPDFObjGen id;
    std::vector<DrawnForm> children;
    std::size_t next_child = 0;
    FormCost cost;            // its own, then with the children done
    std::uint64_t times = 1;  // how often the form below draws this one
    std::size_t states = 0;   // graphics states open where the form below draws it
    QPDFObjectHandle resources;  // its own, below which the forms it draws look up names
  };

  // The page's content streams.
  std::vector<QPDFObjectHandle> contents(QPDFObjectHandle page) {
    QPDFObjectHandle value = objects_.get(page, "/Contents");
    if (value.isStream()) return {value};
    std::vector<QPDFObjectHandle> streams;
    if (!value.isArray()) return streams;
    for (const QPDFObjectHandle& item : value.getArrayAsVector()) {
      QPDFObjectHandle stream = objects_.resolve(item);
      if (stream.isStream()) streams.push_back(std::move(stream));
    }
    return streams;
  }

  // What the page's annotations cost together: the sum of their bytes, the
  // most graphics states one opens. An /Annots array shared by pages, and
  // an annotation listed by several, are measured once.
  AnnotationCost annotations_of(QPDFObjectHandle page) {
    QPDFObjectHandle reference = page.getKey("/Annots");
    const std::uint64_t key = reference.isIndirect() ? object_key(reference.getObjGen()) : 0;
    if (auto known = annotation_lists_.find(key); key != 0 && known != annotation_lists_.end()) {
      // Its costs are charged with each page; poppler fetches it again.
      if (const std::size_t trace = traces_.find(key | ANNOTATIONS); trace != NO_TRACE) traces_.replay(trace, false);
      return known->second;
    }
    const std::size_t trace = key != 0 ? traces_.begin(key | ANNOTATIONS) : NO_TRACE;
    AnnotationCost total;
    QPDFObjectHandle annotations = objects_.resolve(reference);
    if (annotations.isArray()) {
      // A list held by reference is parsed again with each page.
      if (key != 0) total.text = annotations.unparse().size();
      for (const QPDFObjectHandle& annotation : annotations.getArrayAsVector()) {
        const AnnotationCost cost = annotation_cost(annotation);
        total.text = saturating_add(total.text, cost.text);
        total.scripts = saturating_add(total.scripts, cost.scripts);
        total.widgets = saturating_add(total.widgets, cost.widgets);
        total.drawn.bytes = saturating_add(total.drawn.bytes, cost.drawn.bytes);
        total.drawn.rebuilt = saturating_add(total.drawn.rebuilt, cost.drawn.rebuilt);
        total.drawn.states = std::max(total.drawn.states, cost.drawn.states);
        add_uses(total.drawn.borrowed, cost.drawn.borrowed, 1);
      }
    }
    if (trace != NO_TRACE) traces_.end(trace);
    if (key != 0) annotation_lists_[key] = total;
    return total;
  }

  // The cost of one annotation on a page: the library parses it for every
  // page that lists it, and draws its appearance inside a graphics state of
  // its own.
  AnnotationCost annotation_cost(QPDFObjectHandle reference) {
    const std::uint64_t key = reference.isIndirect() ? object_key(reference.getObjGen()) : 0;
    if (auto known = annotations_.find(key); key != 0 && known != annotations_.end()) {
      objects_.resolve(reference);  // fetched with each list that holds it
      return known->second;
    }
    AnnotationCost cost;
    QPDFObjectHandle annotation = objects_.resolve(reference);
    if (annotation.isDictionary()) {
      const ActionCost actions = actions_of(annotation);
      cost.text = saturating_add(annotation.unparse().size(), actions.text);
      cost.scripts = actions.scripts;
      QPDFObjectHandle subtype = objects_.get(annotation, "/Subtype");
      cost.widgets = subtype.isName() && subtype.getName() == "/Widget" ? 1 : 0;
    }
    QPDFObjectHandle appearance = appearance_of(annotation);
    if (appearance.isStream()) {
      const FormCost& drawn = cost_of(appearance);
      cost.drawn = {drawn.bytes, 1 + drawn.states, NO_TRACE, drawn.rebuilt, drawn.borrowed};
    }
    // Whether it shows, asked each time it is drawn.
    if (annotation.isDictionary()) {
      cost.drawn.rebuilt = saturating_add(cost.drawn.rebuilt, uses_.membership_cost(annotation.getKey("/OC")));
    }
    if (key != 0) annotations_[key] = cost;
    return cost;
  }

  // The normal appearance an annotation shows, as the library chooses it:
  // its /AP /N stream, or of a dictionary of them written there, the one
  // its /AS names; without a name in /AS, the only one, else /Off.
  QPDFObjectHandle appearance_of(QPDFObjectHandle annotation) {
    QPDFObjectHandle appearances = objects_.resolve(objects_.get(annotation, "/AP"));
    if (!appearances.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle normal = appearances.getKey("/N");
    if (normal.isIndirect()) return objects_.resolve(normal);
    if (!normal.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle state = objects_.get(annotation, "/AS");
    std::string name = "/Off";
    if (state.isName()) {
      name = state.getName();
    } else {
      // Its values as written: a reference is not asked what it is.
      const std::map<std::string, QPDFObjectHandle> states = normal.getDictAsMap();
      if (states.size() == 1) name = states.begin()->first;
    }
    return objects_.get(normal, name);
  }

  // The ICC profiles of the images drawn by `names` with `resources`,
  // each decoded and charged once.
  void add_images(QPDFObjectHandle resources, const std::vector<DrawnName>& names) {
    QPDFObjectHandle xobjects = objects_.get(resources, "/XObject");
    if (!xobjects.isDictionary()) return;
    for (const DrawnName& drawn : names) {
      QPDFObjectHandle object = objects_.get(xobjects, resource_key(drawn.name));
      if (object.isStream() && !is_form(object)) add_color_space(objects_.get(object, "/ColorSpace"), false);
    }
  }

  // What the library fetches and decodes each time it builds `resources`
  // for a page or a form: the dictionaries it looks up, its fonts (each
  // font's entries, with the streams it decodes whole), its colour spaces
  // (their ICC profiles) and shadings (their profiles, charged once).
  void add_resource_dictionaries(QPDFObjectHandle resources) {
    if (!resources.isDictionary()) return;
    shared(resources.getKey("/Font"), 0, false, [&](QPDFObjectHandle fonts) {
      if (!fonts.isDictionary()) return;
      // The fonts of one dictionary live together while poppler reads
      // with it, and are let go after.
      std::uint64_t held = 0;
      for (auto& [name, font] : fonts.getDictAsMap()) {
        bool predefined = false;
        shared(font, 0, false, [&](QPDFObjectHandle found) { predefined = add_font(found); });
        if (font.isIndirect()) {
          if (predefined) cmap_fonts_.insert(font.getObjGen());
          predefined = cmap_fonts_.count(font.getObjGen()) != 0;
        }
        if (predefined) held = saturating_add(held, PREDEFINED_CMAP_HELD_BYTES);
      }
      if (held > rebuilds_.room()) rebuilds_.refuse(RESOURCES);
    });
    shared(resources.getKey("/ColorSpace"), 0, false, [&](QPDFObjectHandle spaces) {
      if (!spaces.isDictionary()) return;
      for (auto& [name, space] : spaces.getDictAsMap()) {
        shared(space, 0, false, [&](QPDFObjectHandle found) { add_color_space(found, true); });
      }
    });
    shared(resources.getKey("/Shading"), 0, false, [&](QPDFObjectHandle shadings) {
      if (!shadings.isDictionary()) return;
      for (auto& [name, shading] : shadings.getDictAsMap()) {
        shared(shading, 0, false,
               [&](QPDFObjectHandle found) { add_color_space(objects_.get(found, "/ColorSpace"), false); });
      }
    });
    for (const char* key : {"/XObject", "/ExtGState", "/Pattern", "/Properties"}) objects_.resolve(resources.getKey(key));
  }

  // Walks the shared object `value` with `walk`, given it resolved, the
  // first time it is met, keeping what that fetches and decodes; after,
  // replays that, as the library fetches and builds it again each time. A
  // direct value is part of what holds it, walked each time, unless
  // `holder` (a key and kind) names what holds it, fetched once. Returns
  // `value` resolved when `wanted`; replayed, of a reference only what is
  // drawn with it (PdfFetchTraces::drawing), so that it is not parsed
  // again.
  template <typename Walk>
  QPDFObjectHandle shared(QPDFObjectHandle value, std::uint64_t holder, bool wanted, Walk&& walk) {
    const bool indirect = value.isIndirect();
    if (!indirect && holder == 0) {
      walk(value);
      return value;
    }
    const std::uint64_t key = indirect ? object_key(value.getObjGen()) : holder;
    if (const std::size_t known = traces_.find(key); known != NO_TRACE) {
      // Met again inside itself, the library stops there.
      if (!traces_.open(known)) {
        traces_.within(known);
        traces_.replay(known, true);
      }
      if (!wanted || !indirect) return wanted ? value : QPDFObjectHandle();
      const QPDFObjectHandle& drawing = traces_.drawing(known);
      return drawing.isInitialized() ? drawing : objects_.resolve_again(value);
    }
    const std::size_t trace = traces_.begin(key);
    QPDFObjectHandle object = indirect ? objects_.resolve(value) : value;
    walk(object);
    traces_.end(trace);
    if (wanted && indirect && object.isDictionary()) {
      QPDFObjectHandle drawing = QPDFObjectHandle::newDictionary();
      // What the content's operators look up by name (not /Font: fonts are
      // built with the dictionary, and replayed).
      for (const char* name : {"/XObject", "/ExtGState", "/ColorSpace", "/Shading", "/Pattern", "/Properties"}) {
        QPDFObjectHandle entry = object.getKey(name);
        if (present(entry)) drawing.replaceKey(name, entry);
      }
      traces_.drawing(trace) = std::move(drawing);
    }
    return object;
  }

  // A form drawn `times` builds its resources, and draws the forms it
  // draws, each time; their cost is in the form's, what they read costs
  // the library's cache of object streams.
  void draw_again(std::size_t trace, std::uint64_t times) {
    if (trace != NO_TRACE) traces_.replay(trace, false, times);
  }

  // The entries of `dict` the library reads (all, as written), fetched.
  void fetch_entries(QPDFObjectHandle dict) {
    if (!dict.isDictionary()) return;
    for (auto& [key, value] : dict.getDictAsMap()) objects_.resolve(value);
  }

  // What building `font` fetches and decodes: its entries, its
  // descriptor's and its descendants'. Decoded each time: the file of a
  // simple font other than TrueType (read for its encoding), its
  // /ToUnicode, a composite font's CMap and its descendants'
  // /CIDToGIDMap; the other font files, which the text path leaves alone,
  // are charged once. Returns whether it holds a predefined CMap of its
  // own.
  bool add_font(QPDFObjectHandle font) {
    if (!font.isDictionary()) return false;
    fetch_entries(font);
    QPDFObjectHandle subtype = objects_.get(font, "/Subtype");
    const bool composite = subtype.isName() && subtype.getName() == "/Type0";
    decode_each_build(objects_.get(font, "/ToUnicode"));
    std::vector<QPDFObjectHandle> fonts{font};
    QPDFObjectHandle encoding = objects_.get(font, "/Encoding");
    const std::uint64_t loaded = composite ? predefined_cmaps(font.getKey("/Encoding")) : 0;
    const bool predefined = loaded > 0;
    // poppler keeps the last READER_CMAPS it loaded: past that many in a
    // file, or in one font, each build may load them again.
    if (predefined && cmaps_.insert(encoding.isName() ? encoding.getName() : encoding.unparse()).second &&
        (cmaps_.size() > READER_CMAPS || loaded > READER_CMAPS)) {
      cmaps_thrash_ = true;
    }
    // An embedded CMap is parsed at each build, and copies the ones it uses.
    if (predefined && (cmaps_thrash_ || encoding.isStream())) {
      const std::uint64_t bytes = saturating_mul(loaded, PREDEFINED_CMAP_BUILD_BYTES);
      rebuilds_.charge(bytes, RESOURCES);
      traces_.decoded(bytes);
    }
    if (composite) {
      decode_each_build(objects_.get(font, "/Encoding"));
      QPDFObjectHandle descendants = objects_.get(font, "/DescendantFonts");
      if (descendants.isArray()) {
        for (const QPDFObjectHandle& item : descendants.getArrayAsVector()) {
          QPDFObjectHandle descendant = objects_.resolve(item);
          fetch_entries(descendant);
          decode_each_build(objects_.get(descendant, "/CIDToGIDMap"));
          fonts.push_back(std::move(descendant));
        }
      }
    }
    for (std::size_t at = 0; at < fonts.size(); ++at) {
      QPDFObjectHandle descriptor = objects_.get(fonts[at], "/FontDescriptor");
      fetch_entries(descriptor);
      const bool simple = at == 0 && !composite;
      for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
        QPDFObjectHandle file = objects_.get(descriptor, key);
        if (simple && key != std::string_view("/FontFile2")) {
          decode_each_build(file);
        } else {
          add_stream(file);
        }
      }
    }
    // A CMap poppler keeps is shared by the fonts that load it.
    return predefined && (cmaps_thrash_ || encoding.isStream());
  }

  // Whether poppler loads a predefined CMap for the composite font
  // encoding `encoding`: one it names, other than the identities it
  // builds itself, or one an embedded CMap uses (/UseCMap, or "usecmap" in
  // its data).
  // The predefined CMaps poppler loads for the composite font encoding
  // `reference` (as written): one it names, other than the identities it
  // builds itself, and those an embedded CMap uses (/UseCMap, and each
  // "usecmap" in its data), through the embedded CMaps it uses in turn.
  // poppler follows /UseCMap before it reads the data, by recursion: a
  // loop, or a chain deeper than MAX_USED_CMAPS, is refused.
  std::uint64_t predefined_cmaps(QPDFObjectHandle reference) {
    std::set<QPDFObjGen> seen;
    std::uint64_t loaded = 0;
    for (std::size_t depth = 0;; ++depth) {
      if (reference.isIndirect() && !seen.insert(reference.getObjGen()).second) {
        throw PdfMeasureFault("CMaps: a loop of CMaps that use one another");
      }
      if (depth > MAX_USED_CMAPS) throw PdfMeasureFault("CMaps: " + nesting_too_deep_message(MAX_USED_CMAPS));
      QPDFObjectHandle encoding = objects_.resolve(reference);
      if (encoding.isName()) {
        const bool identity = encoding.getName() == "/Identity-H" || encoding.getName() == "/Identity-V";
        return identity ? loaded : saturating_add(loaded, 1);
      }
      if (!encoding.isStream()) return loaded;
      // Decoded and charged as the font is built (decode_each_build).
      if (objects_.decoded_size(encoding, RESOURCES, false) > budget_.room()) budget_.refuse(RESOURCES);
      WordCounter uses("usecmap");
      encoding.pipeStreamData(&uses, 0, qpdf_dl_specialized, true);
      loaded = saturating_add(loaded, uses.count());
      reference = encoding.getDict().getKey("/UseCMap");
    }
  }

  // The ICC profiles a colour space reads: its own, or its base's, as far
  // as the spaces that have one nest; decoded each time it is built when
  // `each_build`, else charged once.
  void add_color_space(QPDFObjectHandle space, bool each_build) {
    for (std::size_t depth = 0; depth < 4; ++depth) {
      space = objects_.resolve(space);
      if (!space.isArray() || space.getArrayNItems() < 2) return;
      QPDFObjectHandle family = objects_.resolve(space.getArrayItem(0));
      if (!family.isName()) return;
      if (family.getName() == "/ICCBased") {
        QPDFObjectHandle profile = objects_.resolve(space.getArrayItem(1));
        return each_build ? decode_each_build(profile) : add_stream(profile);
      }
      // /Indexed and /Pattern name their base second, /Separation and
      // /DeviceN their alternate third.
      const bool second = family.getName() == "/Indexed" || family.getName() == "/Pattern";
      space = space.getArrayItem(second ? 1 : 2);
    }
  }

  // Decodes and charges `stream` once.
  void add_stream(QPDFObjectHandle stream) {
    if (stream.isStream() && decoded_.insert(stream.getObjGen()).second) objects_.decoded_size(stream, RESOURCES);
  }

  // Charges `stream` decoded, as the library decodes it each time it
  // builds what reads it (decoded here once).
  void decode_each_build(QPDFObjectHandle stream) {
    if (!stream.isStream()) return;
    const auto [known, added] = sizes_.try_emplace(stream.getObjGen(), 0);
    if (added) {
      known->second = objects_.decoded_size(stream, RESOURCES);
    } else {
      rebuilds_.charge(known->second, RESOURCES);
    }
    traces_.decoded(known->second);
  }

  // An annotation's action and the actions after it, which the library
  // parses with the annotation, and keeps with its page, and their
  // JavaScript, which it reads whole.
  ActionCost actions_of(QPDFObjectHandle annotation) {
    ActionCost cost;
    std::vector<QPDFObjectHandle> pending{annotation.getKey("/A")};
    std::set<QPDFObjGen> seen;
    while (!pending.empty()) {
      QPDFObjectHandle reference = std::move(pending.back());
      pending.pop_back();
      if (reference.isIndirect() && !seen.insert(reference.getObjGen()).second) continue;
      QPDFObjectHandle action = objects_.resolve(reference);
      if (!action.isDictionary()) continue;
      if (reference.isIndirect()) cost.text = saturating_add(cost.text, action.unparse().size());
      QPDFObjectHandle script = objects_.get(action, "/JS");
      if (script.isStream()) {
        auto known = scripts_.find(script.getObjGen());
        // Charged with each page that lists it.
        if (known == scripts_.end()) {
          known = scripts_.emplace(script.getObjGen(), objects_.decoded_size(script, RESOURCES, false)).first;
        }
        cost.scripts = saturating_add(cost.scripts, known->second);
      }
      // Pushed as referred to, so that a loop meets `seen`.
      QPDFObjectHandle next = action.getKey("/Next");
      QPDFObjectHandle resolved = next.isIndirect() ? objects_.resolve(next) : next;
      if (next.isIndirect() && resolved.isArray()) cost.text = saturating_add(cost.text, resolved.unparse().size());
      if (resolved.isArray()) {
        for (QPDFObjectHandle& item : resolved.getArrayAsVector()) pending.push_back(std::move(item));
      } else if (resolved.isDictionary()) {
        pending.push_back(std::move(next));
      }
    }
    return cost;
  }

  bool is_form(QPDFObjectHandle object) {
    if (!object.isStream()) return false;
    QPDFObjectHandle subtype = objects_.get(object, "/Subtype");
    return subtype.isName() && subtype.getName() == "/Form";
  }

  // The arrays a stream's inline images name for their filters, checked
  // before the library builds them.
  void check_inline_filters(const ContentScan& scan) {
    for (const QPDFObjGen& id : scan.filter_references()) objects_.check_filters(objects_.resolve(id));
  }

  // Adds the uses `uses`, made `times` times, to `into`.
  static void add_uses(PdfResourceUses::Uses& into, const PdfResourceUses::Uses& uses, std::uint64_t times) {
    for (const auto& [use, count] : uses) into[use] = saturating_add(into[use], saturating_mul(count, times));
  }

  // What the uses `borrowed` a form could not resolve, drawn `times` times,
  // build when looked up in the drawer's `resources`; what those lack too
  // goes to `unresolved` (none: poppler finds nothing).
  std::uint64_t borrow(QPDFObjectHandle resources, const PdfResourceUses::Uses& borrowed, std::uint64_t times,
                       PdfResourceUses::Uses* unresolved) {
    if (borrowed.empty()) return 0;
    PdfResourceUses::Uses uses;
    add_uses(uses, borrowed, times);
    return uses_.cost(resources, uses, unresolved);
  }

  // Refuses `states` graphics states open at once past the nesting
  // bound, or past the file's allowance with a copy each of the dearest a
  // use has set in them (poppler copies what the state holds with each
  // state it saves). What one use builds at once is held to the allowance
  // too; what uses build again, to the rebuilds'.
  void hold_dash(const ContentScan& scan) {
    dash_held_ = std::max(dash_held_, saturating_mul(scan.longest_dash(), DASH_NUMBER_BYTES));
  }

  void check_states(std::size_t states) {
    if (states > MAX_NESTING_DEPTH) throw PdfMeasureFault(states_message());
    if (uses_.dearest_use() > budget_.room()) budget_.refuse(PDF_RESOURCE_USES);
    const std::uint64_t held = std::max(uses_.dearest_held(), dash_held_);
    if (saturating_mul(held, states + 1) > budget_.room()) budget_.refuse(PDF_RESOURCE_USES);
  }

  // `frame` draws a form costing `cost`, `times` times inside `states`.
  void add_child(Frame& frame, const FormCost& cost, std::uint64_t times, std::size_t states) {
    frame.cost.bytes = saturating_add(frame.cost.bytes, saturating_mul(times, cost.bytes));
    if (frame.cost.bytes > budget_.room()) budget_.refuse(CONTENT);
    const std::uint64_t borrowed = borrow(frame.resources, cost.borrowed, times, &frame.cost.borrowed);
    frame.cost.rebuilt = saturating_add(frame.cost.rebuilt, saturating_mul(times, cost.rebuilt));
    if (frame.cost.rebuilt > rebuilds_.room()) rebuilds_.refuse(CONTENT);
    frame.cost.rebuilt = saturating_add(frame.cost.rebuilt, borrowed);
    if (frame.cost.rebuilt > rebuilds_.room()) rebuilds_.refuse(PDF_RESOURCE_USES);
    frame.cost.states = std::max(frame.cost.states, states + 1 + cost.states);
    check_states(frame.cost.states);
  }

  // The stored length of a stream as its dictionary gives it.
  std::uint64_t stored_length(QPDFObjectHandle stream) {
    QPDFObjectHandle length = objects_.get(stream, "/Length");
    return length.isInteger() && length.getIntValue() > 0 ? static_cast<std::uint64_t>(length.getIntValue()) : 0;
  }

  // The stored bytes of the XObjects drawn by name, each once.
  std::uint64_t xobjects_stored(const std::vector<DrawnName>& names, QPDFObjectHandle resources) {
    QPDFObjectHandle xobjects = objects_.get(resources, "/XObject");
    if (!xobjects.isDictionary()) return 0;
    std::set<QPDFObjGen> seen;
    std::uint64_t stored = 0;
    for (const DrawnName& drawn : names) {
      QPDFObjectHandle object = objects_.get(xobjects, resource_key(drawn.name));
      if (object.isStream() && seen.insert(object.getObjGen()).second) {
        stored = saturating_add(stored, stored_length(object));
      }
    }
    return stored;
  }

  // The forms a stream draws, each once: those among the XObjects drawn
  // by name, and the groups of the soft masks its graphics states set.
  std::vector<DrawnForm> forms_drawn(const ContentScan& scan, QPDFObjectHandle resources) {
    std::map<QPDFObjGen, DrawnForm> forms;
    auto add = [&](QPDFObjectHandle object, const DrawnName& name) {
      if (!is_form(object)) return;
      DrawnForm& drawn = forms.try_emplace(object.getObjGen(), DrawnForm{object}).first->second;
      ++drawn.times;
      drawn.states = std::max(drawn.states, name.states);
    };
    QPDFObjectHandle xobjects = objects_.get(resources, "/XObject");
    if (xobjects.isDictionary()) {
      for (const DrawnName& name : scan.drawn()) add(objects_.get(xobjects, resource_key(name.name)), name);
    }
    QPDFObjectHandle states = objects_.get(resources, "/ExtGState");
    if (states.isDictionary()) {
      for (const DrawnName& name : scan.states_set()) {
        QPDFObjectHandle mask = objects_.get(objects_.get(states, resource_key(name.name)), "/SMask");
        add(objects_.get(mask, "/G"), name);
      }
    }
    std::vector<DrawnForm> out;
    for (auto& [id, drawn] : forms) out.push_back(std::move(drawn));
    return out;
  }

  // The cost of `form` with everything it draws, measured once per form.
  // A form that draws itself (directly or through others) is not drawn
  // again by the library, and counts nothing here on its second visit.
  const FormCost& cost_of(QPDFObjectHandle form) {
    if (auto known = costs_.find(form.getObjGen()); known != costs_.end()) return known->second;
    std::vector<Frame> stack;
    std::set<QPDFObjGen> open;
    push(stack, open, form, 1, 0);
    for (;;) {
      Frame& top = stack.back();
      if (top.next_child < top.children.size()) {
        const DrawnForm child = top.children[top.next_child++];
        const QPDFObjGen id = child.form.getObjGen();
        if (auto known = costs_.find(id); known != costs_.end()) {
          add_child(top, known->second, child.times, child.states);
          traces_.draws(top.cost.trace, known->second.trace, child.times);
        } else if (open.count(id) == 0) {
          if (stack.size() >= MAX_NESTING_DEPTH) throw PdfMeasureFault("forms drawing forms: " + nesting_too_deep_message());
          push(stack, open, child.form, child.times, child.states);
        }
        continue;
      }
      const Frame done = std::move(stack.back());
      stack.pop_back();
      const FormCost& cost = costs_[done.id] = done.cost;
      open.erase(done.id);
      if (stack.empty()) return cost;
      add_child(stack.back(), cost, done.times, done.states);
      traces_.draws(stack.back().cost.trace, cost.trace, done.times);
    }
  }

  void push(std::vector<Frame>& stack, std::set<QPDFObjGen>& open, QPDFObjectHandle form, std::uint64_t times,
            std::size_t states) {
    ContentScan scan(budget_.room(), budget_.message(CONTENT));
    objects_.check_predictors(form, CONTENT);
    scan.scan(form);
    scan.finish();
    check_inline_filters(scan);
    // What drawing it builds each time is part of what it costs.
    const std::size_t trace = traces_.begin(object_key(form.getObjGen()) | FORM);
    QPDFObjectHandle resources = shared(form.getDict().getKey("/Resources"), 0, true,
                                        [&](QPDFObjectHandle found) { add_resource_dictionaries(found); });
    traces_.end(trace);
    add_images(resources, scan.drawn());
    PdfResourceUses::Uses borrowed;
    const std::uint64_t rebuilt =
        saturating_add(traces_.rebuilt(trace), uses_.form_cost(form, resources, scan.uses(), &borrowed));
    hold_dash(scan);
    check_states(states + 1 + scan.deepest_states());
    Frame frame{form.getObjGen(),
                forms_drawn(scan, resources),
                0,
                FormCost{saturating_add(scan.bytes(), traces_.bytes(trace)), scan.deepest_states(), trace, rebuilt,
                         std::move(borrowed)},
                times,
                states,
                resources};
    open.insert(frame.id);
    stack.push_back(std::move(frame));
  }

  PdfObjects& objects_;
  PdfBudget& budget_;
  PdfBudget& rebuilds_;
  const std::uint64_t fields_;
  PdfResourceUses uses_{objects_};
  std::map<QPDFObjGen, FormCost> costs_;
  std::set<QPDFObjGen> decoded_;                  // resource streams charged once
  std::set<QPDFObjGen> cmap_fonts_;               // fonts that load a predefined CMap
  std::set<std::string> cmaps_;                   // the predefined CMaps loaded, by name or stream
  bool cmaps_thrash_;                             // more than poppler keeps
  std::uint64_t dash_held_ = 0;                   // the longest dash pattern set
  std::map<QPDFObjGen, std::uint64_t> sizes_;     // decoded size of those decoded each build
  PdfFetchTraces traces_;  // by key and kind
  std::map<QPDFObjGen, std::uint64_t> scripts_;  // decoded size of each script
  std::unordered_map<std::uint64_t, AnnotationCost> annotations_;       // by annotation
  std::unordered_map<std::uint64_t, AnnotationCost> annotation_lists_;  // by /Annots array
};

// What decides a page's text besides its resources' content: the page's
// content streams, resources and boxes as written, and its unit. Empty
// (never equal to another) for a page with annotations, whose text may
// come from them; else a digest, the same size for every page.
std::string page_key(QPDFObjectHandle page, const Inherited& inherited) {
  if (present(page.getKey("/Annots"))) return {};
  std::string key = page.getKey("/Contents").unparse();
  for (std::size_t which = 0; which < INHERITED.size(); ++which) {
    key += '|';
    // A value of the page's own is as long as the page's own text.
    QPDFObjectHandle own = page.getKey(INHERITED[which]);
    key += present(own) ? own.unparse() : inherited.names[which];
  }
  QPDFObjectHandle unit = page.getKey("/UserUnit");
  key += '|';
  if (present(unit)) key += unit.unparse();
  return sha256_raw(key);
}

// The fields of the document's form, as far as poppler builds them (their
// nesting and loops were bounded before).
std::uint64_t form_fields(PdfObjects& objects, QPDFObjectHandle catalog) {
  QPDFObjectHandle fields = objects.get(objects.get(catalog, "/AcroForm"), "/Fields");
  if (!fields.isArray()) return 0;
  std::vector<QPDFObjectHandle> pending = fields.getArrayAsVector();
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t count = 0;
  while (!pending.empty()) {
    QPDFObjectHandle reference = std::move(pending.back());
    pending.pop_back();
    if (reference.isIndirect() && !seen.insert(object_key(reference.getObjGen())).second) continue;
    QPDFObjectHandle field = objects.resolve(reference);
    if (!field.isDictionary()) continue;
    ++count;
    QPDFObjectHandle kids = objects.get(field, "/Kids");
    if (!kids.isArray()) continue;
    for (QPDFObjectHandle& kid : kids.getArrayAsVector()) pending.push_back(std::move(kid));
  }
  return count;
}

// The page's /UserUnit when it is a positive number, else 1.
double user_unit(PdfObjects& objects, QPDFObjectHandle page) {
  QPDFObjectHandle unit = objects.get(page, "/UserUnit");
  if (!unit.isNumber()) return 1.0;
  const double value = unit.getNumericValue();
  return value > 0 && std::isfinite(value) ? value : 1.0;
}

// Whether the dictionary `dict` is typed /Page as the PDF library asks:
// by the name written there (a reference is no type).
bool typed_page(QPDFObjectHandle dict) {
  QPDFObjectHandle type = dict.getKey("/Type");
  return !type.isIndirect() && type.isName() && type.getName() == "/Page";
}

// Whether the PDF library takes the dictionary `kid` of a /Kids array for
// a page: typed /Page, or without /Kids. Else it is a node of the tree.
bool is_page(QPDFObjectHandle kid) { return typed_page(kid) || !present(kid.getKey("/Kids")); }

// The pages the PDF library lists at most: the root node's /Count (a real
// number cut to an integer), or none when that is not positive or more than
// the file's objects.
std::size_t page_limit(PdfObjects& objects, QPDFObjectHandle count) {
  long long limit = 0;
  if (count.isInteger()) {
    limit = count.getIntValue();
  } else {
    const double value = count.getNumericValue();
    if (!(value < 9e18)) return 0;  // NaN, or past any file's objects
    limit = static_cast<long long>(value);
  }
  if (limit <= 0 || static_cast<unsigned long long>(limit) > objects.object_count()) return 0;
  return static_cast<std::size_t>(limit);
}

// Calls `on_page` with each page (a dictionary) and the attributes it
// inherits, in page order, as the PDF library lists them: a kid typed
// /Page, or one without /Kids, is a page; any other dictionary a node.
// A kid that is the node listing it or one above is passed over (a loop);
// anything but a dictionary too. The listing ends, as the library's does,
// at a /Kids that is no array, a kid that is no reference, and after the
// root's /Count of pages; a root that is a page without a count is the one
// page. A node reached a second time by another path is refused: the
// library would walk it again, as often as the paths to it multiply. The
// walk keeps its own stack (the nesting was bounded before).
template <typename OnPage>
void each_page(PdfObjects& objects, QPDFObjectHandle catalog, OnPage&& on_page) {
  Inherited none;
  none.values.fill(QPDFObjectHandle::newNull());
  QPDFObjectHandle root_reference = catalog.getKey("/Pages");
  QPDFObjectHandle root = objects.resolve(root_reference);
  if (!root.isDictionary() || !root_reference.isIndirect()) return;
  QPDFObjectHandle count = objects.get(root, "/Count");
  if (!count.isNumber()) {
    if (typed_page(root)) on_page(std::move(root), none);
    return;
  }
  const std::size_t limit = page_limit(objects, count);
  struct Node {
    QPDFObjectHandle kids;
    int next = 0;
    Inherited inherited;
    int number = 0;
  };
  std::vector<Node> stack;
  std::unordered_set<int> on_path;  // object numbers of the nodes on the stack
  std::unordered_set<std::uint64_t> seen;
  auto open = [&](QPDFObjectHandle reference, QPDFObjectHandle node, const Inherited& above) {
    if (!seen.insert(object_key(reference.getObjGen())).second) {
      throw std::runtime_error("page tree: a node is reached twice");
    }
    on_path.insert(reference.getObjectID());
    stack.push_back({objects.get(node, "/Kids"), 0, passed_on(reference, node, above), reference.getObjectID()});
  };
  open(root_reference, root, none);
  std::size_t listed = 0;
  while (!stack.empty() && listed < limit) {
    Node& top = stack.back();
    if (!top.kids.isArray()) return;
    if (top.next >= top.kids.getArrayNItems()) {
      on_path.erase(top.number);
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle reference = top.kids.getArrayItem(top.next++);
    if (!reference.isIndirect()) return;
    if (on_path.count(reference.getObjectID()) != 0) continue;
    QPDFObjectHandle kid = objects.resolve(reference);
    if (!kid.isDictionary()) continue;
    if (is_page(kid)) {
      ++listed;
      on_page(std::move(kid), top.inherited);
    } else {
      open(reference, std::move(kid), top.inherited);
    }
  }
}

}  // namespace

PdfContentReport measure_pdf_content(std::string_view bytes, std::uint64_t allowance) {
  PdfContentReport report;
  // Before either library builds a stream's filters.
  const PdfFilterScan filters = scan_pdf_filters(bytes);
  if (filters.fault) {
    report.fault = filters.fault;
    report.opened = true;
    return report;
  }
  // A file that loads more predefined CMaps than poppler keeps shows it
  // only as they come: it is measured again, every load charged.
  for (bool cmaps_thrash = false;; cmaps_thrash = true) {
    report = PdfContentReport{};
    bool again = false;
    try {
      QPDF pdf;
      pdf.setSuppressWarnings(true);
      std::string storage;
      const std::string_view seen = open_as_poppler_reads(pdf, bytes, storage);
      PdfBudget budget(allowance, bytes.size());
      PdfObjects objects(pdf, seen, budget);
      for (const auto& [number, generation] : filters.references) {
        objects.check_filters(objects.resolve(QPDFObjGen(static_cast<int>(number), static_cast<int>(generation))));
      }
      QPDFObjectHandle catalog = objects.root();
      report.opened = true;
      // Before anything walks the objects, and before the PDF library sees them.
      if (std::optional<std::string> fault = pdf_structure_fault(pdf, objects)) throw PdfMeasureFault(*fault);
      PdfBudget rebuilds(saturating_mul(allowance, REBUILD_FACTOR), bytes.size());
      PageMeasure measure(objects, budget, rebuilds, form_fields(objects, catalog), cmaps_thrash);
      budget.charge(optional_content_cost(objects, catalog), PDF_RESOURCE_USES);
      objects.track_reader_cache();
      std::map<std::string, std::size_t, std::less<>> first_with_key;
      each_page(objects, catalog, [&](QPDFObjectHandle page, const Inherited& inherited) {
        PdfPageFacts facts;
        facts.key = page_key(page, inherited);
        // A page that repeats an earlier one is read once, so measured once.
        const auto [earlier, added] = first_with_key.try_emplace(facts.key, report.pages.size());
        if (!facts.key.empty() && !added) return report.pages.push_back(report.pages[earlier->second]);
        facts.stored_bytes = std::min<std::uint64_t>(measure.add_page(page, inherited), bytes.size());
        facts.user_unit = user_unit(objects, page);
        report.pages.push_back(std::move(facts));
      });
      again = !cmaps_thrash && measure.cmaps_thrash();
    } catch (const PdfMeasureFault& fault) {
      // Refused by a bound: the file was read far enough to know.
      report.fault = fault.what();
      report.opened = true;
      report.pages.clear();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& failure) {
      // Unmeasured, the file could hold anything the bounds are there for.
      report.fault = std::string("could not be measured (") + failure.what() + ")";
      report.pages.clear();
      // A password we don't have: the PDF library says so in its own words.
      const auto* refused = dynamic_cast<const QPDFExc*>(&failure);
      if (refused && refused->getErrorCode() == qpdf_e_password) report.opened = false;
      // Filters the raw bytes cannot show: the library is not asked.
      if (!filters.references.empty()) report.opened = true;
    }
    if (!again) return report;
  }
}

}  // namespace zirn::readers
