#pragma once
// What poppler builds again each time a content stream names a resource by
// operator, beside the content itself: the functions of a graphics state
// ("gs": /TR, /TR2, a soft mask's /TR), of a colour space ("cs", "CS": the
// tint transforms of /Separation and /DeviceN), of a shading ("sh", and
// "scn"/"SCN" of a shading pattern: its functions built and run at every
// point it is filled at, a mesh's vertices or patches kept), and the
// membership of optional content ("BDC", and a form's or an annotation's
// /OC each time it is drawn). A device's colour ("g", "rg", "k" and their
// stroking twins, an inline image's) is parsed as the default space the
// resources give for it. A sampled function builds its whole table of
// samples, however little data its stream holds; a stitching function
// parses every function it lists as often as it is listed; a calculator
// parses its code into objects. Each resource's cost is measured once and
// charged with every use; every colour set ("sc", "scn") is charged one run
// of the dearest tint transform measured, as poppler runs the one in force
// for the words shown in that colour.

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ingest/readers/pdf_objects.h"

namespace zirn::readers {

inline constexpr const char* PDF_RESOURCE_USES = "functions, shadings and optional content";
// A number of a dash pattern, as the graphics state holds it.
inline constexpr std::uint64_t DASH_NUMBER_BYTES = 8;

// How a content stream names a resource, the kind of the operator.
// `color` is a colour set in whatever space is current ("sc", "scn" and
// their stroking twins), named by no key.
enum class ResourceUse : char {
  state = 'g',
  color_space = 'c',
  shading = 's',
  pattern = 'p',
  marked = 'm',
  color = 'v',
};

// What poppler's reading of the catalog's optional content configuration
// costs (its /OCProperties): every group its /OCGs lists is read as often
// as it is listed, and every group the default configuration names is
// looked up. Throws as PdfObjects does.
std::uint64_t optional_content_cost(PdfObjects& objects, QPDFObjectHandle catalog);

class PdfResourceUses {
 public:
  explicit PdfResourceUses(PdfObjects& objects) : objects_(objects) {}

  using Uses = std::map<std::string, std::uint64_t>;

  // What the uses `uses` (a ResourceUse kind followed by the name's key,
  // each with how often) of `resources` make poppler build; throws
  // PdfMeasureFault for a function nesting too deep, and as PdfObjects
  // does. A name `resources` lacks is looked up by poppler in the
  // resources of what draws them: such uses are added to `unresolved`
  // when given, and cost nothing here.
  std::uint64_t cost(QPDFObjectHandle resources, const Uses& uses, Uses* unresolved = nullptr);
  // The same for a form drawn once, with its group's colour space and its
  // optional content membership.
  std::uint64_t form_cost(QPDFObjectHandle form, QPDFObjectHandle resources, const Uses& uses,
                          Uses* unresolved = nullptr);
  // What evaluating the optional content membership `reference` (a
  // dictionary's /OC as written) costs poppler once.
  std::uint64_t membership_cost(QPDFObjectHandle reference);
  // The dearest single use `cost` and `form_cost` have met: what poppler
  // builds at once.
  std::uint64_t dearest_use() const { return dearest_use_; }
  // The dearest that a use has set in the graphics state, which poppler
  // copies with each state it saves.
  std::uint64_t dearest_held() const { return dearest_held_; }

 private:
  std::uint64_t use_cost(QPDFObjectHandle resources, ResourceUse use, const std::string& key);
  bool resolves(QPDFObjectHandle resources, ResourceUse use, const std::string& key);
  std::uint64_t function_cost(QPDFObjectHandle function, std::size_t depth = 0);
  std::uint64_t functions_cost(QPDFObjectHandle value);
  std::uint64_t evaluation_cost(QPDFObjectHandle function, std::size_t depth = 0);
  std::uint64_t state_cost(QPDFObjectHandle state);
  std::uint64_t color_space_cost(QPDFObjectHandle space, QPDFObjectHandle resources);
  // Built, and when `filled` filled too.
  std::uint64_t shading_cost(QPDFObjectHandle shading, QPDFObjectHandle resources, bool filled);
  std::uint64_t mesh_parts(QPDFObjectHandle shading, std::int64_t type);
  std::uint64_t color_components(QPDFObjectHandle shading);
  std::uint64_t visibility_cost(QPDFObjectHandle expression, std::size_t depth);

  PdfObjects& objects_;
  std::map<QPDFObjGen, std::uint64_t> functions_;    // built once, by function
  std::map<QPDFObjGen, std::uint64_t> evaluations_;  // run once, by function
  std::set<QPDFObjGen> open_;                        // functions being measured
  struct ShadingCost {
    std::uint64_t built = 0;  // its functions, its mesh kept
    std::uint64_t fill = 0;   // its functions run to fill it
  };
  std::map<QPDFObjGen, ShadingCost> shadings_;
  // The dearest evaluation of a tint transform measured so far.
  std::uint64_t dearest_evaluation_ = 0;
  std::uint64_t dearest_use_ = 0;
  std::uint64_t dearest_held_ = 0;
  std::uint64_t filled_ = 0;  // of the use measured last, the fills' part
  // Visibility expressions measured, by expression and depth.
  std::map<std::pair<QPDFObjGen, std::size_t>, std::uint64_t> expressions_;
};

}  // namespace zirn::readers
