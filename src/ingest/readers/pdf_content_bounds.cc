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
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/hash.h"
#include "ingest/readers/pdf_objects.h"
#include "ingest/readers/pdf_qpdf_view.h"
#include "ingest/readers/pdf_structure_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

std::string states_message() { return "graphics states: " + nesting_too_deep_message(); }

bool is_white(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// Names longer than this are kept cut; no resource name is that long.
constexpr std::size_t MAX_TOKEN = 127;

// Tokenises one content stream as it is decoded, chunk by chunk: counts its
// bytes against a budget, follows the nesting of "q"/"Q" and of marked
// content, and notes the name before every "Do". Strings, hex strings,
// comments and inline image data are passed over.
struct DrawnName {
  std::string name;
  std::size_t states;  // graphics states open where it is drawn
};

class ContentScan final : public Pipeline {
 public:
  ContentScan(std::uint64_t budget, std::string budget_message)
      : Pipeline("zirn content scan", nullptr), budget_(budget), budget_message_(std::move(budget_message)) {}

  void write(unsigned char const* data, size_t length) override {
    if (fault_) throw PdfMeasureFault(*fault_);
    bytes_ += length;
    if (bytes_ > budget_) stop(budget_message_);
    for (std::size_t at = 0; at < length; ++at) step(data[at]);
  }
  void finish() override { end_token(); }

  // Pipes the data of `stream` through this scan, decoded. qpdf catches
  // what a pipeline throws and ends the decode, so a bound reached inside
  // is thrown again here.
  void scan(QPDFObjectHandle stream) {
    stream.pipeStreamData(this, 0, qpdf_dl_generalized, true);
    if (fault_) throw PdfMeasureFault(*fault_);
  }

  std::uint64_t bytes() const { return bytes_; }
  const std::vector<DrawnName>& drawn() const { return drawn_; }
  // The most graphics states open at once.
  std::size_t deepest_states() const { return deepest_states_; }

 private:
  enum class Mode : std::uint8_t { normal, comment, string, hex, inline_data };

  [[noreturn]] void stop(std::string why) {
    fault_ = std::move(why);
    throw PdfMeasureFault(*fault_);
  }

  void step(unsigned char c) {
    switch (mode_) {
      case Mode::comment:
        if (c == '\n' || c == '\r') mode_ = Mode::normal;
        return;
      case Mode::string: return string_byte(c);
      case Mode::hex:
        if (c == '>') mode_ = Mode::normal;
        return;
      case Mode::inline_data: return inline_byte(c);
      case Mode::normal: break;
    }
    if (after_angle_) {
      after_angle_ = false;
      if (c != '<') {
        mode_ = Mode::hex;
        return step(c);
      }
      return;  // "<<" opens a dictionary
    }
    if (is_white(c)) return end_token();
    if (!is_delimiter(c)) {
      if (token_.size() < MAX_TOKEN) token_.push_back(static_cast<char>(c));
      return;
    }
    end_token();
    if (c == '/') {
      token_.push_back('/');
    } else if (c == '(') {
      mode_ = Mode::string;
      string_depth_ = 1;
    } else if (c == '<') {
      after_angle_ = true;
    } else if (c == '%') {
      mode_ = Mode::comment;
    }
  }

  void string_byte(unsigned char c) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '(') {
      ++string_depth_;
    } else if (c == ')' && --string_depth_ == 0) {
      mode_ = Mode::normal;
    }
  }

  // Inline image data ends at "EI" after white space; like the PDF library,
  // the data is taken to hold no such pair.
  void inline_byte(unsigned char c) {
    if (c == 'I' && previous_ == 'E' && is_white(before_previous_)) mode_ = Mode::normal;
    before_previous_ = previous_;
    previous_ = c;
  }

  void end_token() {
    if (token_.empty()) return;
    if (token_.front() == '/') {
      last_name_ = token_;
    } else {
      operator_(token_);
      last_name_.clear();
    }
    token_.clear();
  }

  void operator_(std::string_view op) {
    if (op == "q") {
      if (++states_ > MAX_NESTING_DEPTH) stop(states_message());
      deepest_states_ = std::max(deepest_states_, states_);
    } else if (op == "Q") {
      if (states_ > 0) --states_;
    } else if (op == "BMC" || op == "BDC") {
      if (++marked_ > MAX_NESTING_DEPTH) stop("marked content: " + nesting_too_deep_message());
    } else if (op == "EMC") {
      if (marked_ > 0) --marked_;
    } else if (op == "Do") {
      if (!last_name_.empty()) drawn_.push_back({last_name_, states_});
    } else if (op == "ID") {
      mode_ = Mode::inline_data;
      previous_ = before_previous_ = ' ';
    }
  }

  std::uint64_t budget_;
  std::string budget_message_;
  std::optional<std::string> fault_;
  std::uint64_t bytes_ = 0;
  Mode mode_ = Mode::normal;
  std::string token_;
  std::string last_name_;
  std::vector<DrawnName> drawn_;
  std::size_t states_ = 0;
  std::size_t deepest_states_ = 0;
  std::size_t marked_ = 0;
  std::size_t string_depth_ = 0;
  bool escaped_ = false;
  bool after_angle_ = false;
  unsigned char previous_ = ' ';
  unsigned char before_previous_ = ' ';
};

// "/A#20B" -> "/A B": the key a resource name stands for.
std::string resource_key(std::string_view name) {
  std::string key;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '#' && at + 2 < name.size()) {
      const std::string hex(name.substr(at + 1, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        key.push_back(static_cast<char>(value));
        at += 2;
        continue;
      }
    }
    key.push_back(name[at]);
  }
  return key;
}

// Adds without wrapping past the top.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

constexpr const char* CONTENT = "page content";

// The attributes a page takes from the nodes above it when it has none of
// its own, as written (references stay references), each with what names
// it in a page's key: a reference names itself, a direct value the node
// that holds it, so a page's key stays short however much it inherits.
constexpr std::array<const char*, 4> INHERITED = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};
struct Inherited {
  std::array<QPDFObjectHandle, INHERITED.size()> values;
  std::array<std::string, INHERITED.size()> names;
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
  PageMeasure(PdfObjects& objects, PdfBudget& budget) : objects_(objects), budget_(budget) {}

  // Adds the bytes of the page `page` (a dictionary) to the running total
  // and returns what the page draws as stored; throws PdfMeasureFault past
  // a bound.
  std::uint64_t add_page(QPDFObjectHandle page, const Inherited& inherited) {
    QPDFObjectHandle resources = objects_.resolve(attribute(page, 0, inherited));
    ContentScan scan(budget_.room(), budget_.message(CONTENT));
    std::uint64_t stored = 0;
    for (QPDFObjectHandle stream : contents(page)) {
      stored = saturating_add(stored, stored_length(stream));
      scan.scan(stream);
    }
    scan.finish();
    budget_.charge(scan.bytes(), CONTENT);
    stored = saturating_add(stored, xobjects_stored(scan.drawn(), resources));
    for (const DrawnForm& drawn : forms_drawn(scan.drawn(), resources)) {
      const FormCost& cost = cost_of(drawn.form);
      budget_.charge(saturating_mul(drawn.times, cost.bytes), CONTENT);
      check_states(drawn.states + 1 + cost.states);
    }
    // The library reads and draws a page's annotations with the page, every
    // time.
    const AnnotationCost annotations = annotations_of(page);
    budget_.charge(annotations.text, PDF_OBJECT_TEXT);
    budget_.charge(annotations.drawn.bytes, CONTENT);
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

  // What drawing a form costs, forms it draws included.
  struct FormCost {
    std::uint64_t bytes = 0;
    std::size_t states = 0;  // the most graphics states it opens at once
  };

  // What annotations cost a page: their text, parsed, and their
  // appearances, drawn.
  struct AnnotationCost {
    std::uint64_t text = 0;
    FormCost drawn;
  };

  struct Frame {
    QPDFObjGen id;
    std::vector<DrawnForm> children;
    std::size_t next_child = 0;
    FormCost cost;            // its own, then with the children done
    std::uint64_t times = 1;  // how often the form below draws this one
    std::size_t states = 0;   // graphics states open where the form below draws it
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
    if (auto known = annotation_lists_.find(key); key != 0 && known != annotation_lists_.end()) return known->second;
    AnnotationCost total;
    QPDFObjectHandle annotations = objects_.resolve(reference);
    if (annotations.isArray()) {
      for (const QPDFObjectHandle& annotation : annotations.getArrayAsVector()) {
        const AnnotationCost cost = annotation_cost(annotation);
        total.text = saturating_add(total.text, cost.text);
        total.drawn.bytes = saturating_add(total.drawn.bytes, cost.drawn.bytes);
        total.drawn.states = std::max(total.drawn.states, cost.drawn.states);
      }
    }
    if (key != 0) annotation_lists_[key] = total;
    return total;
  }

  // The cost of one annotation on a page: the library parses it for every
  // page that lists it, and draws its appearance inside a graphics state of
  // its own.
  AnnotationCost annotation_cost(QPDFObjectHandle reference) {
    const std::uint64_t key = reference.isIndirect() ? object_key(reference.getObjGen()) : 0;
    if (auto known = annotations_.find(key); key != 0 && known != annotations_.end()) return known->second;
    AnnotationCost cost;
    QPDFObjectHandle annotation = objects_.resolve(reference);
    if (annotation.isDictionary()) cost.text = annotation.unparse().size();
    QPDFObjectHandle appearance = appearance_of(annotation);
    if (appearance.isStream()) {
      const FormCost& drawn = cost_of(appearance);
      cost.drawn = {drawn.bytes, 1 + drawn.states};
    }
    if (key != 0) annotations_[key] = cost;
    return cost;
  }

  // The normal appearance an annotation shows: its /AP /N stream, or of
  // a dictionary of them, the one its /AS state names.
  QPDFObjectHandle appearance_of(QPDFObjectHandle annotation) {
    QPDFObjectHandle normal = objects_.get(objects_.get(annotation, "/AP"), "/N");
    if (normal.isStream() || !normal.isDictionary()) return normal;
    QPDFObjectHandle state = objects_.get(annotation, "/AS");
    return state.isName() ? objects_.get(normal, state.getName()) : QPDFObjectHandle::newNull();
  }

  bool is_form(QPDFObjectHandle object) {
    if (!object.isStream()) return false;
    QPDFObjectHandle subtype = objects_.get(object, "/Subtype");
    return subtype.isName() && subtype.getName() == "/Form";
  }

  static void check_states(std::size_t states) {
    if (states > MAX_NESTING_DEPTH) throw PdfMeasureFault(states_message());
  }

  // `frame` draws a form costing `cost`, `times` times inside `states`.
  void add_child(Frame& frame, const FormCost& cost, std::uint64_t times, std::size_t states) {
    frame.cost.bytes = saturating_add(frame.cost.bytes, saturating_mul(times, cost.bytes));
    if (frame.cost.bytes > budget_.room()) budget_.refuse(CONTENT);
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

  // The forms among the names drawn, each once.
  std::vector<DrawnForm> forms_drawn(const std::vector<DrawnName>& names, QPDFObjectHandle resources) {
    QPDFObjectHandle xobjects = objects_.get(resources, "/XObject");
    if (!xobjects.isDictionary()) return {};
    std::map<QPDFObjGen, DrawnForm> forms;
    for (const DrawnName& name : names) {
      QPDFObjectHandle object = objects_.get(xobjects, resource_key(name.name));
      if (!is_form(object)) continue;
      DrawnForm& drawn = forms.try_emplace(object.getObjGen(), DrawnForm{object}).first->second;
      ++drawn.times;
      drawn.states = std::max(drawn.states, name.states);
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
    }
  }

  void push(std::vector<Frame>& stack, std::set<QPDFObjGen>& open, QPDFObjectHandle form, std::uint64_t times,
            std::size_t states) {
    ContentScan scan(budget_.room(), budget_.message(CONTENT));
    scan.scan(form);
    scan.finish();
    Frame frame{form.getObjGen(), forms_drawn(scan.drawn(), objects_.get(form, "/Resources")), 0,
                FormCost{scan.bytes(), scan.deepest_states()}, times, states};
    open.insert(frame.id);
    stack.push_back(std::move(frame));
  }

  PdfObjects& objects_;
  PdfBudget& budget_;
  std::map<QPDFObjGen, FormCost> costs_;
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

// The page's /UserUnit when it is a positive number, else 1.
double user_unit(PdfObjects& objects, QPDFObjectHandle page) {
  QPDFObjectHandle unit = objects.get(page, "/UserUnit");
  if (!unit.isNumber()) return 1.0;
  const double value = unit.getNumericValue();
  return value > 0 && std::isfinite(value) ? value : 1.0;
}

// Whether the PDF library takes the dictionary `kid` of a /Kids array for
// a page: typed /Page, or without /Kids. Else it is a node of the tree.
bool is_page(PdfObjects& objects, QPDFObjectHandle kid) {
  QPDFObjectHandle type = objects.get(kid, "/Type");
  if (type.isName() && type.getName() == "/Page") return true;
  return !present(kid.getKey("/Kids"));
}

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
    QPDFObjectHandle type = objects.get(root, "/Type");
    if (type.isName() && type.getName() == "/Page") on_page(std::move(root), none);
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
    if (is_page(objects, kid)) {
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
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    std::string storage;
    const std::string_view seen = open_as_poppler_reads(pdf, bytes, storage);
    PdfBudget budget(allowance, bytes.size());
    PdfObjects objects(pdf, seen, budget);
    QPDFObjectHandle catalog = objects.root();
    report.opened = true;
    // Before anything walks the objects, and before the PDF library sees them.
    if (std::optional<std::string> fault = pdf_structure_fault(pdf, objects)) throw PdfMeasureFault(*fault);
    PageMeasure measure(objects, budget);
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
  }
  return report;
}

}  // namespace zirn::readers
