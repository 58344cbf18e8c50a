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

// The dictionary of a dictionary or a stream; null for anything else.
QPDFObjectHandle dictionary_of(QPDFObjectHandle object) {
  if (object.isStream()) return object.getDict();
  if (object.isDictionary()) return object;
  return QPDFObjectHandle::newNull();
}

// A link followed from a node, and the levels it adds to the nesting.
struct Link {
  QPDFObjectHandle to;
  std::size_t levels;
};

// The links a node's dictionary has in one structure.
using LinksOf = std::function<void(QPDFObjectHandle dict, std::vector<Link>& out)>;

// Adds the dictionaries under `key` (one, or an array of them).
void add_links(QPDFObjectHandle dict, const char* key, std::size_t levels, std::vector<Link>& out) {
  QPDFObjectHandle value = dict.getKey(key);
  if (value.isArray()) {
    for (QPDFObjectHandle& item : value.getArrayAsVector()) {
      if (dictionary_of(item).isDictionary()) out.push_back({std::move(item), levels});
    }
  } else if (dictionary_of(value).isDictionary()) {
    out.push_back({std::move(value), levels});
  }
}

// One kind of tree or chain among the objects: the links its nodes have,
// how deep it may nest, and the name the refusal gives it.
struct Structure {
  const char* name;
  LinksOf links;
  std::size_t limit;
};

// The deepest nesting below each node of one structure, each node measured
// once (a node shared by two parents costs nothing the second time). A
// link back to a node still open is a loop, refused: the libraries guard
// their walks against loops differently, and no real file has one.
class NestingMeasure {
 public:
  // Each node measured is added to `nodes` when given.
  explicit NestingMeasure(const Structure& structure, std::vector<QPDFObjectHandle>* nodes = nullptr)
      : structure_(structure), nodes_(nodes) {}

  // The deepest nesting measured so far.
  std::size_t deepest() const { return deepest_; }

  // Throws StructureFault when the nesting below `root` passes the limit
  // or loops.
  void measure(QPDFObjectHandle root) {
    if (!dictionary_of(root).isDictionary()) return;
    if (root.isIndirect() && done_.count(id_of(root)) != 0) return;
    std::vector<Frame> stack;
    push(stack, std::move(root), 0, 0);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.links.size()) {
        Link link = std::move(top.links[top.next++]);
        const std::size_t depth = top.depth + link.levels;
        if (!link.to.isIndirect()) {
          push(stack, std::move(link.to), link.levels, depth);
          continue;
        }
        const std::uint64_t id = id_of(link.to);
        if (open_.count(id) != 0) throw StructureFault(std::string(structure_.name) + ": a loop of links");
        if (auto known = done_.find(id); known != done_.end()) {
          raise(top, link.levels + known->second);
          continue;
        }
        push(stack, std::move(link.to), link.levels, depth);
        continue;
      }
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (done.id != 0) {
        open_.erase(done.id);
        done_[done.id] = done.height;
      }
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

  void push(std::vector<Frame>& stack, QPDFObjectHandle node, std::size_t levels, std::size_t depth) {
    if (depth >= structure_.limit) too_deep();
    Frame frame{node.isIndirect() ? id_of(node) : 0, {}, 0, levels, depth};
    structure_.links(dictionary_of(node), frame.links);
    if (frame.id != 0) open_.insert(frame.id);
    if (nodes_) nodes_->push_back(node);
    stack.push_back(std::move(frame));
  }

  const Structure& structure_;
  std::vector<QPDFObjectHandle>* nodes_;
  std::size_t deepest_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> done_;
  std::unordered_set<std::uint64_t> open_;
};

LinksOf links_under(const char* key) {
  return [key](QPDFObjectHandle dict, std::vector<Link>& out) { add_links(dict, key, 1, out); };
}

// Outline items nest through /First; the items of one level are a /Next
// chain, which the libraries walk in a loop.
void outline_links(QPDFObjectHandle dict, std::vector<Link>& out) {
  add_links(dict, "/First", 1, out);
  add_links(dict, "/Next", 0, out);
}

// The trees the reader's libraries walk, and those they walk when asked
// for them. Number trees nest through /Kids as name trees do.
const Structure PAGE_TREE{"page tree", links_under("/Kids"), MAX_NESTING_DEPTH};
const Structure FORM_FIELDS{"form fields", links_under("/Kids"), MAX_FORM_FIELD_DEPTH};
// Inherited field keys are looked up the /Parent chain of a widget.
const Structure FIELD_PARENTS{"form fields", links_under("/Parent"), MAX_FORM_FIELD_DEPTH};
// An action's /Next actions are parsed by recursion.
const Structure ACTIONS{"actions", links_under("/Next"), MAX_NESTING_DEPTH};
const Structure OUTLINES{"outlines", outline_links, MAX_NESTING_DEPTH};
const Structure NAME_TREES{"name tree", links_under("/Kids"), MAX_NESTING_DEPTH};
const Structure STRUCTURE_TREE{"structure tree", links_under("/K"), MAX_NESTING_DEPTH};

// Measures `value` in `structure` when it is a dictionary or an array of them.
void measure_each(NestingMeasure& measure, QPDFObjectHandle value) {
  if (value.isArray()) {
    for (QPDFObjectHandle& item : value.getArrayAsVector()) measure.measure(item);
  } else if (dictionary_of(value).isDictionary()) {
    measure.measure(value);
  }
}

// The actions a dictionary runs on events: each of its /AA.
void measure_additional_actions(NestingMeasure& actions, QPDFObjectHandle dict) {
  QPDFObjectHandle additional = dictionary_of(dict.getKey("/AA"));
  if (!additional.isDictionary()) return;
  for (auto& [trigger, action] : additional.getDictAsMap()) measure_each(actions, action);
}

void check_structures(QPDF& pdf) {
  QPDFObjectHandle root = pdf.getRoot();
  NestingMeasure actions(ACTIONS);
  measure_each(actions, root.getKey("/OpenAction"));
  measure_additional_actions(actions, root);

  std::vector<QPDFObjectHandle> page_nodes;
  NestingMeasure(PAGE_TREE, &page_nodes).measure(root.getKey("/Pages"));
  NestingMeasure field_parents(FIELD_PARENTS);
  for (QPDFObjectHandle& node : page_nodes) {
    measure_additional_actions(actions, node);
    QPDFObjectHandle annotations = node.getKey("/Annots");
    if (!annotations.isArray()) continue;
    for (QPDFObjectHandle& annotation : annotations.getArrayAsVector()) {
      if (!annotation.isDictionary()) continue;
      field_parents.measure(annotation);
      measure_each(actions, annotation.getKey("/A"));
      measure_additional_actions(actions, annotation);
    }
  }

  QPDFObjectHandle form = dictionary_of(root.getKey("/AcroForm"));
  if (form.isDictionary()) {
    std::vector<QPDFObjectHandle> field_nodes;
    NestingMeasure fields(FORM_FIELDS, &field_nodes);
    measure_each(fields, form.getKey("/Fields"));
    if (field_nodes.size() * fields.deepest() > MAX_FORM_FIELD_WORK) {
      throw StructureFault("form fields: " + std::to_string(field_nodes.size()) + " fields nested " +
                           std::to_string(fields.deepest()) + " levels deep, past the bound of " +
                           std::to_string(MAX_FORM_FIELD_WORK) + " for fields times levels");
    }
  }
  NestingMeasure(OUTLINES).measure(root.getKey("/Outlines"));
  NestingMeasure names(NAME_TREES);
  QPDFObjectHandle name_roots = dictionary_of(root.getKey("/Names"));
  if (name_roots.isDictionary()) {
    for (auto& [kind, tree] : name_roots.getDictAsMap()) names.measure(tree);
  }
  names.measure(root.getKey("/PageLabels"));
  QPDFObjectHandle tagged = dictionary_of(root.getKey("/StructTreeRoot"));
  if (tagged.isDictionary()) {
    names.measure(tagged.getKey("/ParentTree"));
    names.measure(tagged.getKey("/IDTree"));
    NestingMeasure(STRUCTURE_TREE).measure(tagged);
  }
}

}  // namespace

std::optional<std::string> pdf_structure_fault(QPDF& pdf) {
  try {
    check_structures(pdf);
  } catch (const StructureFault& fault) {
    return fault.what();
  }
  return std::nullopt;
}

}  // namespace zirn::readers
