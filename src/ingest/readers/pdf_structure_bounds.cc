#include "ingest/readers/pdf_structure_bounds.h"

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingest/readers/pdf_objects.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

// Stops the walk: the file is refused for `what()`.
struct StructureFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint64_t id_of(QPDFObjectHandle object) {
  const QPDFObjGen id = object.getObjGen();
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.getObj())) << 32) |
         static_cast<std::uint32_t>(id.getGen());
}

// The dictionary of a dictionary or a stream (resolved); null for anything else.
QPDFObjectHandle dictionary_of(QPDFObjectHandle object) {
  if (object.isStream()) return object.getDict();
  if (object.isDictionary()) return object;
  return QPDFObjectHandle::newNull();
}

// A link followed from a node, and the levels it adds to the nesting. The
// node it leads to is read when the link is followed, unless it was read.
struct Link {
  QPDFObjectHandle to;
  std::size_t levels;
  QPDFObjectHandle read = {};
};

// The links a node's dictionary has in one structure.
using LinksOf = void (*)(PdfObjects& objects, QPDFObjectHandle dict, std::vector<Link>& out);

// Adds the objects under `key` (one, or each of an array of them).
void add_links(PdfObjects& objects, QPDFObjectHandle dict, const char* key, std::size_t levels,
               std::vector<Link>& out) {
  QPDFObjectHandle reference = dict.getKey(key);
  QPDFObjectHandle value = objects.resolve(reference);
  if (!value.isArray()) {
    if (!value.isNull()) out.push_back({std::move(reference), levels, std::move(value)});
    return;
  }
  for (QPDFObjectHandle& item : value.getArrayAsVector()) out.push_back({std::move(item), levels});
}

// One kind of tree or chain among the objects: the links its nodes have,
// how deep it may nest, the name the refusal gives it, and whether the
// library that walks it stops at a node it has walked already.
struct Structure {
  const char* name;
  LinksOf links;
  std::size_t limit;
  bool library_stops_at_loops = false;
};

// Called with the dictionary of each node measured.
using Visit = std::function<void(QPDFObjectHandle dict)>;

// The deepest nesting below each node of one structure, each node measured
// once (a node shared by two parents costs nothing the second time). A
// link back to a node still open is a loop. Where the library stops at a
// loop itself (poppler's actions: it walks no object twice in one walk),
// the nodes that loop into each other are measured together: a walk
// through them passes each once, and one more step back to where it
// started, so it goes as deep as they are many, then as deep as the
// deepest link out of them leads. Elsewhere a loop is refused. Links to
// anything but a dictionary or a stream lead nowhere.
class NestingMeasure {
 public:
  NestingMeasure(PdfObjects& objects, const Structure& structure, Visit visit = nullptr)
      : objects_(objects), structure_(structure), visit_(std::move(visit)) {}

  // The deepest nesting measured so far, and the nodes measured.
  std::size_t deepest() const { return deepest_; }
  std::size_t nodes() const { return nodes_; }

  // Throws StructureFault when the nesting below `root` (a reference, or
  // an object; `read` is what it stands for when known) passes the limit
  // or loops where loops are refused.
  void measure(QPDFObjectHandle root, QPDFObjectHandle read = {}) {
    if (root.isIndirect() && done_.count(id_of(root)) != 0) return;
    std::vector<Frame> stack;
    if (!push(stack, Link{std::move(root), 0, std::move(read)}, 0)) return;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.links.size()) {
        Link link = std::move(top.links[top.next++]);
        const std::size_t depth = top.depth + link.levels;
        widest_link_ = std::max(widest_link_, link.levels);
        if (link.to.isIndirect()) {
          const std::uint64_t id = id_of(link.to);
          if (auto member = unsettled_.find(id); member != unsettled_.end()) {
            if (!structure_.library_stops_at_loops) throw StructureFault(std::string(structure_.name) + ": a loop of links");
            top.low = std::min(top.low, member->second);
            top.loops = true;
            continue;
          }
          if (auto known = done_.find(id); known != done_.end()) {
            raise(top, link.levels + known->second);
            continue;
          }
        }
        push(stack, std::move(link), depth);
        continue;
      }
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (done.low < done.order) {
        // In a loop closed further up: measured with it.
        members_[done.member].height = done.height;
        stack.back().low = std::min(stack.back().low, done.low);
        continue;
      }
      settle(done);
      if (!stack.empty()) raise(stack.back(), done.levels + done.height);
      deepest_ = std::max(deepest_, done.depth + done.height);
    }
  }

 private:
  struct Frame {
    std::uint64_t id;  // 0 for a direct object
    std::vector<Link> links;
    std::size_t next = 0;
    std::size_t levels;  // what the link to this node adds
    std::size_t depth;   // levels above this node
    std::size_t order;   // of its opening, in this walk
    std::size_t member;  // its place in members_
    std::size_t low;     // earliest opened node still unsettled it links back to
    std::size_t height = 1;
    bool loops = false;  // links back to a node still unsettled
  };
  // A node opened and not yet settled: one still open, or one closed in a
  // loop whose first node is still open.
  struct Member {
    std::uint64_t id;
    std::size_t height = 1;
  };

  [[noreturn]] void too_deep() const {
    throw StructureFault(std::string(structure_.name) + ": " + nesting_too_deep_message(structure_.limit));
  }

  // `frame` reaches `below` levels down through one of its links.
  void raise(Frame& frame, std::size_t below) const {
    frame.height = std::max(frame.height, below);
    if (frame.depth + frame.height > structure_.limit) too_deep();
  }

  // Settles `first` and the members opened after it: the nodes of a loop,
  // or `first` alone.
  void settle(Frame& first) {
    const std::size_t from = first.member;
    const std::size_t count = members_.size() - from;
    std::size_t height = first.height;
    for (std::size_t at = from + 1; at < members_.size(); ++at) height = std::max(height, members_[at].height);
    if (count > 1 || first.loops) height += count * widest_link_;
    for (std::size_t at = from; at < members_.size(); ++at) {
      if (members_[at].id == 0) continue;
      unsettled_.erase(members_[at].id);
      done_[members_[at].id] = height;
    }
    members_.resize(from);
    first.height = height;
    if (first.depth + first.height > structure_.limit) too_deep();
  }

  // Opens the node `link` leads to when it is a dictionary or a stream.
  bool push(std::vector<Frame>& stack, Link link, std::size_t depth) {
    const std::uint64_t id = link.to.isIndirect() ? id_of(link.to) : 0;
    QPDFObjectHandle dict =
        dictionary_of(link.read.isInitialized() ? std::move(link.read) : objects_.resolve(std::move(link.to)));
    if (!dict.isDictionary()) return false;
    if (depth >= structure_.limit) too_deep();
    const std::size_t order = next_order_++;
    Frame frame{id, {}, 0, link.levels, depth, order, members_.size(), order};
    structure_.links(objects_, dict, frame.links);
    if (frame.id != 0) unsettled_[frame.id] = order;
    members_.push_back({id});
    ++nodes_;
    if (visit_) visit_(dict);
    stack.push_back(std::move(frame));
    return true;
  }

  PdfObjects& objects_;
  const Structure& structure_;
  const Visit visit_;
  std::size_t deepest_ = 0;
  std::size_t nodes_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> done_;  // height, by node
  std::unordered_map<std::uint64_t, std::size_t> unsettled_;  // order, by node
  std::vector<Member> members_;  // the unsettled nodes, in order of opening
  std::size_t next_order_ = 0;
  std::size_t widest_link_ = 0;  // the most levels a link adds
};

template <const char* key>
void links_under(PdfObjects& objects, QPDFObjectHandle dict, std::vector<Link>& out) {
  add_links(objects, dict, key, 1, out);
}

constexpr char KIDS[] = "/Kids";
constexpr char PARENT[] = "/Parent";
constexpr char NEXT[] = "/Next";

// The trees and chains the PDF libraries walk on the reader's way through
// a file: qpdf lists the pages; poppler lists the pages, builds the form
// fields, looks inherited field keys up the /Parent chain of a widget, and
// parses the action (/A) of each annotation it draws and of each field,
// following its /Next actions by recursion.
const Structure PAGE_TREE{"page tree", links_under<KIDS>, MAX_NESTING_DEPTH};
const Structure FORM_FIELDS{"form fields", links_under<KIDS>, MAX_FORM_FIELD_DEPTH};
const Structure FIELD_PARENTS{"form fields", links_under<PARENT>, MAX_FORM_FIELD_DEPTH};
const Structure ACTIONS{"actions", links_under<NEXT>, MAX_NESTING_DEPTH, true};

// Measures `value` (a reference or an object) in `structure` when it is a
// dictionary or an array of them.
void measure_each(PdfObjects& objects, NestingMeasure& measure, QPDFObjectHandle value) {
  QPDFObjectHandle resolved = objects.resolve(value);
  if (!resolved.isArray()) return measure.measure(std::move(value), std::move(resolved));
  for (QPDFObjectHandle& item : resolved.getArrayAsVector()) measure.measure(std::move(item));
}

// Outlines, name and number trees, the structure tree, and the actions of
// the document, its pages and the events of its annotations are left
// alone: nothing on the reader's way asks a library for them.
void check_structures(QPDF& pdf, PdfObjects& objects) {
  QPDFObjectHandle root = pdf.getRoot();
  NestingMeasure actions(objects, ACTIONS);
  NestingMeasure field_parents(objects, FIELD_PARENTS);
  // Pages may share one /Annots array, and arrays one annotation: each is
  // measured once.
  std::unordered_set<std::uint64_t> measured;
  const auto first_time = [&](QPDFObjectHandle object) {
    return !object.isIndirect() || measured.insert(id_of(object)).second;
  };
  NestingMeasure(objects, PAGE_TREE, [&](QPDFObjectHandle node) {
    QPDFObjectHandle list = node.getKey("/Annots");
    if (!first_time(list)) return;
    QPDFObjectHandle annotations = objects.resolve(list);
    if (!annotations.isArray()) return;
    for (QPDFObjectHandle& reference : annotations.getArrayAsVector()) {
      if (!first_time(reference)) continue;
      QPDFObjectHandle annotation = objects.resolve(reference);
      if (!annotation.isDictionary()) continue;
      field_parents.measure(reference, annotation);
      actions.measure(annotation.getKey("/A"));
    }
  }).measure(root.getKey("/Pages"));

  QPDFObjectHandle form = dictionary_of(objects.get(root, "/AcroForm"));
  if (!form.isDictionary()) return;
  NestingMeasure fields(objects, FORM_FIELDS,
                        [&](QPDFObjectHandle field) { actions.measure(field.getKey("/A")); });
  measure_each(objects, fields, form.getKey("/Fields"));
  if (fields.nodes() * fields.deepest() > MAX_FORM_FIELD_WORK) {
    throw StructureFault("form fields: " + std::to_string(fields.nodes()) + " fields nested " +
                         std::to_string(fields.deepest()) + " levels deep, past the bound of " +
                         std::to_string(MAX_FORM_FIELD_WORK) + " for fields times levels");
  }
}

}  // namespace

std::optional<std::string> pdf_structure_fault(QPDF& pdf, PdfObjects& objects) {
  try {
    check_structures(pdf, objects);
  } catch (const StructureFault& fault) {
    return fault.what();
  }
  return std::nullopt;
}

}  // namespace zirn::readers
