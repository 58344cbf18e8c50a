#include "ingest/readers/pdf_function_bounds.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {


// What poppler keeps for each part of a function or a shading.
constexpr std::uint64_t FUNCTION_BYTES = 64;            // any function
constexpr std::uint64_t SAMPLE_BYTES = 8;               // a sample of a sampled function
constexpr std::uint64_t CALCULATOR_BYTES_PER_BYTE = 8;  // a calculator's code, parsed
constexpr std::uint64_t VERTEX_BYTES = 192;             // a vertex of a triangle mesh
constexpr std::uint64_t PATCH_BYTES = 2048;             // a patch of a patch mesh
constexpr std::uint64_t MEMBER_BYTES = 64;              // an optional content group looked up
constexpr std::uint64_t EVALUATION_BYTES = 8;           // a function run, beside its own work
// The points at which poppler evaluates a shading's functions to fill it,
// at the most, by the shading's type; a patch of a patch mesh is
// subdivided.
constexpr std::uint64_t FUNCTION_FILL_EVALUATIONS = 16384;
constexpr std::uint64_t AXIAL_FILL_EVALUATIONS = 1024;
constexpr std::uint64_t RADIAL_FILL_EVALUATIONS = 4096;
constexpr std::uint64_t PATCH_EVALUATIONS = 256;
// A triangle of a triangle mesh is cut into as many as 4096 it fills one
// by one, fewer as its corners' colours are closer (a few in real plots),
// each costing about this much beside its colour's functions: charged as
// this many.
constexpr std::uint64_t TRIANGLE_FILLS = 128;
constexpr std::uint64_t TRIANGLE_FILL_BYTES = 32;
// Poppler builds no sampled function of more inputs.
constexpr std::size_t MAX_SAMPLED_INPUTS = 16;
// Poppler evaluates a visibility expression this many levels deep.
constexpr std::size_t VISIBILITY_DEPTH = 50;
// Colour spaces nest no deeper (a base's base ...).
constexpr std::size_t COLOR_SPACE_DEPTH = 8;

// The integer `value`, or `otherwise`.
std::int64_t integer(QPDFObjectHandle value, std::int64_t otherwise) {
  return value.isInteger() ? value.getIntValue() : otherwise;
}

std::size_t pairs(QPDFObjectHandle array) {
  return array.isArray() ? static_cast<std::size_t>(array.getArrayNItems()) / 2 : 0;
}

bool named(QPDFObjectHandle value, const char* name) { return value.isName() && value.getName() == name; }

// The key of the default space poppler takes for a device's name, full or
// short; empty for any other name.
std::string default_space(const std::string& name) {
  if (name == "/DeviceGray" || name == "/G") return "/DefaultGray";
  if (name == "/DeviceRGB" || name == "/RGB") return "/DefaultRGB";
  if (name == "/DeviceCMYK" || name == "/CMYK") return "/DefaultCMYK";
  return {};
}

}  // namespace

std::uint64_t optional_content_cost(PdfObjects& objects, QPDFObjectHandle catalog) {
  QPDFObjectHandle properties = objects.get(catalog, "/OCProperties");
  if (!properties.isDictionary()) return 0;
  std::uint64_t cost = 0;
  QPDFObjectHandle groups = objects.get(properties, "/OCGs");
  if (groups.isArray()) {
    std::map<QPDFObjGen, std::uint64_t> texts;
    for (const QPDFObjectHandle& group : groups.getArrayAsVector()) {
      std::uint64_t text = 0;
      if (group.isIndirect()) {
        auto known = texts.find(group.getObjGen());
        if (known == texts.end()) {
          known = texts.emplace(group.getObjGen(), objects.resolve(group).unparse().size()).first;
        }
        text = known->second;
      }
      cost = saturating_add(cost, saturating_add(MEMBER_BYTES, text));
    }
  }
  QPDFObjectHandle configuration = objects.get(properties, "/D");
  for (const char* key : {"/ON", "/OFF", "/Locked"}) {
    QPDFObjectHandle named = objects.get(configuration, key);
    if (named.isArray()) {
      cost = saturating_add(cost, saturating_mul(static_cast<std::uint64_t>(named.getArrayNItems()), MEMBER_BYTES));
    }
  }
  QPDFObjectHandle radio = objects.get(configuration, "/RBGroups");
  if (radio.isArray()) {
    for (const QPDFObjectHandle& item : radio.getArrayAsVector()) {
      QPDFObjectHandle group = objects.resolve(item);
      if (group.isArray()) {
        cost = saturating_add(cost, saturating_mul(static_cast<std::uint64_t>(group.getArrayNItems()), MEMBER_BYTES));
      }
    }
  }
  return cost;
}

std::uint64_t PdfResourceUses::cost(QPDFObjectHandle resources, const Uses& uses, Uses* unresolved) {
  std::uint64_t total = 0;
  std::uint64_t colors = 0;
  for (const auto& [use, count] : uses) {
    if (use.empty()) continue;
    const auto kind = static_cast<ResourceUse>(use.front());
    if (kind == ResourceUse::color) {
      colors = saturating_add(colors, count);
    } else if (!resolves(resources, kind, use.substr(1))) {
      if (unresolved) (*unresolved)[use] = saturating_add((*unresolved)[use], count);
    } else {
      filled_ = 0;
      const std::uint64_t once = use_cost(resources, kind, use.substr(1));
      // What it builds at once; filling takes time, not memory.
      dearest_use_ = std::max(dearest_use_, once - std::min(once, filled_));
      // What gs, cs and scn set stays in the graphics state, copied with
      // each state saved; a fill and a marked-content check do not.
      if (kind == ResourceUse::state || kind == ResourceUse::color_space || kind == ResourceUse::pattern) {
        dearest_held_ = std::max(dearest_held_, once);
      }
      total = saturating_add(total, saturating_mul(count, once));
    }
  }
  // Each colour set is converted through the tint transform of the space
  // it is set in, which may be one a stream drawing this one set: charged
  // as the dearest measured so far.
  if (colors > 0) dearest_use_ = std::max(dearest_use_, dearest_evaluation_);
  return saturating_add(total, saturating_mul(colors, dearest_evaluation_));
}

// Whether poppler finds the name in `resources` itself: in the dictionary
// of its kind, a device's name as the default space given for it there.
bool PdfResourceUses::resolves(QPDFObjectHandle resources, ResourceUse use, const std::string& key) {
  const char* category = nullptr;
  switch (use) {
    case ResourceUse::state: category = "/ExtGState"; break;
    case ResourceUse::color_space: category = "/ColorSpace"; break;
    case ResourceUse::shading: category = "/Shading"; break;
    case ResourceUse::pattern: category = "/Pattern"; break;
    case ResourceUse::marked: category = "/Properties"; break;
    case ResourceUse::color: return true;
  }
  if (category == nullptr || !resources.isDictionary()) return false;
  QPDFObjectHandle names = objects_.get(resources, category);
  if (!names.isDictionary()) return false;
  const std::string fallback = use == ResourceUse::color_space ? default_space(key) : std::string();
  return !objects_.get(names, fallback.empty() ? key : fallback).isNull();
}

std::uint64_t PdfResourceUses::use_cost(QPDFObjectHandle resources, ResourceUse use, const std::string& key) {
  switch (use) {
    case ResourceUse::state: return state_cost(objects_.get(objects_.get(resources, "/ExtGState"), key));
    case ResourceUse::color_space: return color_space_cost(QPDFObjectHandle::newName(key), resources);
    case ResourceUse::shading: {
      QPDFObjectHandle shadings = objects_.get(resources, "/Shading");
      return shadings.isDictionary() ? shading_cost(shadings.getKey(key), resources, true) : 0;
    }
    case ResourceUse::pattern: {
      QPDFObjectHandle pattern = objects_.get(objects_.get(resources, "/Pattern"), key);
      if (integer(objects_.get(pattern, "/PatternType"), 0) != 2) return 0;
      QPDFObjectHandle dict = pattern.isStream() ? pattern.getDict() : pattern;
      // Built, and held as the colour to fill with: the text path fills
      // nothing with a pattern.
      return dict.isDictionary() ? shading_cost(dict.getKey("/Shading"), resources, false) : 0;
    }
    case ResourceUse::marked: {
      QPDFObjectHandle properties = objects_.get(resources, "/Properties");
      return properties.isDictionary() ? membership_cost(properties.getKey(key)) : 0;
    }
  }
  return 0;
}

// Parsed anew each time it is reached, as a stitching function's parts are.
std::uint64_t PdfResourceUses::function_cost(QPDFObjectHandle function, std::size_t depth) {
  const bool indirect = function.isIndirect();
  const QPDFObjGen id = indirect ? function.getObjGen() : QPDFObjGen();
  if (indirect) {
    if (auto known = functions_.find(id); known != functions_.end()) return known->second;
    // Poppler refuses a function that lists itself.
    if (!open_.insert(id).second) return 0;
  }
  if (depth > MAX_NESTING_DEPTH) throw PdfMeasureFault("functions: " + nesting_too_deep_message());
  QPDFObjectHandle object = objects_.resolve(function);
  std::uint64_t cost = 0;
  if (object.isDictionary() || object.isStream()) {
    cost = FUNCTION_BYTES;
    switch (integer(objects_.get(object, "/FunctionType"), -1)) {
      case 0: {
        // Its whole table of samples, and an offset for each corner of a
        // cell of its inputs.
        std::uint64_t samples = std::max<std::size_t>(pairs(objects_.get(object, "/Range")), 1);
        QPDFObjectHandle size = objects_.get(object, "/Size");
        if (size.isArray()) {
          for (const QPDFObjectHandle& item : size.getArrayAsVector()) {
            const std::int64_t length = integer(objects_.resolve(item), 1);
            samples = saturating_mul(samples, static_cast<std::uint64_t>(std::max<std::int64_t>(length, 1)));
          }
        }
        const std::size_t inputs = pairs(objects_.get(object, "/Domain"));
        if (inputs > MAX_SAMPLED_INPUTS) break;
        cost = saturating_add(
            cost, saturating_add(saturating_mul(samples, SAMPLE_BYTES), saturating_mul(std::uint64_t{1} << inputs, 4)));
        break;
      }
      case 3: {
        QPDFObjectHandle parts = objects_.get(object, "/Functions");
        if (parts.isArray()) {
          for (const QPDFObjectHandle& part : parts.getArrayAsVector()) {
            cost = saturating_add(cost, function_cost(part, depth + 1));
          }
        }
        break;
      }
      case 4:
        if (object.isStream()) {
          cost = saturating_add(
              cost, saturating_mul(objects_.decoded_size(object, PDF_RESOURCE_USES, false), CALCULATOR_BYTES_PER_BYTE));
        }
        break;
      default: break;
    }
  }
  if (indirect) {
    open_.erase(id);
    functions_[id] = cost;
  }
  return cost;
}

// What evaluating a function once costs poppler: a sampled function
// interpolates between the corners of a cell of its inputs for each
// output, a stitching function evaluates one of its parts, a calculator
// runs its code.
std::uint64_t PdfResourceUses::evaluation_cost(QPDFObjectHandle function, std::size_t depth) {
  const bool indirect = function.isIndirect();
  if (indirect) {
    if (auto known = evaluations_.find(function.getObjGen()); known != evaluations_.end()) return known->second;
    if (!open_.insert(function.getObjGen()).second) return 0;
  }
  if (depth > MAX_NESTING_DEPTH) throw PdfMeasureFault("functions: " + nesting_too_deep_message());
  QPDFObjectHandle object = objects_.resolve(function);
  std::uint64_t cost = 0;
  if (object.isDictionary() || object.isStream()) {
    cost = EVALUATION_BYTES;
    switch (integer(objects_.get(object, "/FunctionType"), -1)) {
      case 0: {
        const std::size_t inputs = pairs(objects_.get(object, "/Domain"));
        if (inputs > MAX_SAMPLED_INPUTS) break;
        const std::uint64_t outputs = std::max<std::size_t>(pairs(objects_.get(object, "/Range")), 1);
        cost = saturating_add(cost, saturating_mul(saturating_mul(outputs, std::uint64_t{1} << inputs), SAMPLE_BYTES));
        break;
      }
      case 3: {
        QPDFObjectHandle parts = objects_.get(object, "/Functions");
        if (parts.isArray()) {
          std::uint64_t dearest = 0;
          for (const QPDFObjectHandle& part : parts.getArrayAsVector()) {
            dearest = std::max(dearest, evaluation_cost(part, depth + 1));
          }
          cost = saturating_add(cost, dearest);
        }
        break;
      }
      case 4:
        if (object.isStream()) cost = saturating_add(cost, objects_.decoded_size(object, PDF_RESOURCE_USES, false));
        break;
      default: break;
    }
  }
  if (indirect) {
    open_.erase(function.getObjGen());
    evaluations_[function.getObjGen()] = cost;
  }
  return cost;
}

// A function, or an array of them (one for each colour component).
std::uint64_t PdfResourceUses::functions_cost(QPDFObjectHandle value) {
  QPDFObjectHandle resolved = objects_.resolve(value);
  if (!resolved.isArray()) return function_cost(value);
  std::uint64_t cost = 0;
  for (const QPDFObjectHandle& item : resolved.getArrayAsVector()) cost = saturating_add(cost, function_cost(item));
  return cost;
}

std::uint64_t PdfResourceUses::state_cost(QPDFObjectHandle state) {
  if (!state.isDictionary()) return 0;
  QPDFObjectHandle transfer = state.getKey("/TR2");
  if (!transfer.isIndirect() && transfer.isNull()) transfer = state.getKey("/TR");
  std::uint64_t cost = functions_cost(transfer);
  QPDFObjectHandle mask = objects_.get(state, "/SMask");
  if (mask.isDictionary()) cost = saturating_add(cost, functions_cost(mask.getKey("/TR")));
  // The dash pattern it sets, [numbers phase].
  QPDFObjectHandle dash = objects_.get(state, "/D");
  if (dash.isArray() && dash.getArrayNItems() >= 1) {
    QPDFObjectHandle numbers = objects_.resolve(dash.getArrayItem(0));
    if (numbers.isArray()) {
      const auto count = static_cast<std::uint64_t>(numbers.getArrayNItems());
      cost = saturating_add(cost, saturating_mul(count, DASH_NUMBER_BYTES));
    }
  }
  return cost;
}

// The tint transforms of a colour space and of the spaces it is built on.
// A name is looked up in `resources` as poppler looks it up, a device's
// name as the default space given for it there.
std::uint64_t PdfResourceUses::color_space_cost(QPDFObjectHandle space, QPDFObjectHandle resources) {
  std::uint64_t cost = 0;
  for (std::size_t depth = 0; depth < COLOR_SPACE_DEPTH; ++depth) {
    QPDFObjectHandle value = objects_.resolve(space);
    if (value.isName()) {
      QPDFObjectHandle spaces = objects_.get(resources, "/ColorSpace");
      if (!spaces.isDictionary()) return cost;
      const std::string fallback = default_space(value.getName());
      space = spaces.getKey(fallback.empty() ? value.getName() : fallback);
      // A default space is parsed without resources.
      if (!fallback.empty()) resources = QPDFObjectHandle::newNull();
      continue;
    }
    if (!value.isArray() || value.getArrayNItems() < 2) return cost;
    QPDFObjectHandle family = objects_.resolve(value.getArrayItem(0));
    if (named(family, "/Indexed") || named(family, "/I") || named(family, "/Pattern")) {
      space = value.getArrayItem(1);
      continue;
    }
    if (!named(family, "/Separation") && !named(family, "/DeviceN")) return cost;
    cost = saturating_add(cost, functions_cost(value.getArrayItem(3)));
    dearest_evaluation_ = std::max(dearest_evaluation_, evaluation_cost(value.getArrayItem(3)));
    // A DeviceN space's colorants are spaces of their own.
    QPDFObjectHandle colorants = objects_.get(objects_.resolve(value.getArrayItem(4)), "/Colorants");
    if (colorants.isDictionary()) {
      for (const auto& [name, colorant] : colorants.getDictAsMap()) {
        QPDFObjectHandle separation = objects_.resolve(colorant);
        if (separation.isArray() && separation.getArrayNItems() >= 4) {
          cost = saturating_add(cost, functions_cost(separation.getArrayItem(3)));
        }
      }
    }
    space = value.getArrayItem(2);
  }
  return cost;
}

std::uint64_t PdfResourceUses::form_cost(QPDFObjectHandle form, QPDFObjectHandle resources, const Uses& uses,
                                         Uses* unresolved) {
  // Its transparency group's colour space, parsed each time it is drawn.
  // A name there is looked up in the resources of whatever draws the form,
  // not measured here.
  QPDFObjectHandle group = objects_.get(form, "/Group");
  QPDFObjectHandle none = QPDFObjectHandle::newNull();
  const std::uint64_t space = group.isDictionary() ? color_space_cost(group.getKey("/CS"), none) : 0;
  // Its optional content membership, evaluated each time it is drawn.
  const std::uint64_t membership = form.isStream() ? membership_cost(form.getDict().getKey("/OC")) : 0;
  dearest_use_ = std::max({dearest_use_, space, membership});
  dearest_held_ = std::max(dearest_held_, space);
  return saturating_add(saturating_add(space, membership), cost(resources, uses, unresolved));
}

std::uint64_t PdfResourceUses::shading_cost(QPDFObjectHandle reference, QPDFObjectHandle resources, bool filled) {
  QPDFObjectHandle shading = objects_.resolve(reference);
  if (!shading.isDictionary() && !shading.isStream()) return 0;
  QPDFObjectHandle dict = shading.isStream() ? shading.getDict() : shading;
  const std::uint64_t space = color_space_cost(dict.getKey("/ColorSpace"), resources);
  if (reference.isIndirect()) {
    if (auto known = shadings_.find(reference.getObjGen()); known != shadings_.end()) {
      if (filled) filled_ = saturating_add(filled_, known->second.fill);
      return saturating_add(space,
                            filled ? saturating_add(known->second.built, known->second.fill) : known->second.built);
    }
  }
  QPDFObjectHandle functions = dict.getKey("/Function");
  ShadingCost cost{functions_cost(functions), 0};
  const std::int64_t type = integer(objects_.get(shading, "/ShadingType"), 0);
  // Poppler fills a shading by evaluating its functions at many points: a
  // triangle mesh's at the corners of each triangle it cuts every triangle
  // into, a patch mesh's for each patch, as it keeps them.
  std::uint64_t evaluations = type == 1 ? FUNCTION_FILL_EVALUATIONS : type == 3 ? RADIAL_FILL_EVALUATIONS
                                                                                : AXIAL_FILL_EVALUATIONS;
  if (shading.isStream() && type >= 4 && type <= 7) {
    const std::uint64_t parts = mesh_parts(shading, type);
    cost.built = saturating_add(cost.built, saturating_mul(parts, type <= 5 ? VERTEX_BYTES : PATCH_BYTES));
    // A lattice makes two triangles of each vertex at the most, a free
    // mesh one.
    evaluations = type <= 5 ? saturating_mul(saturating_mul(parts, type == 5 ? 2 : 1), TRIANGLE_FILLS)
                            : saturating_mul(parts, PATCH_EVALUATIONS);
  }
  QPDFObjectHandle resolved = objects_.resolve(functions);
  std::uint64_t evaluation = type >= 4 && type <= 5 ? TRIANGLE_FILL_BYTES : 0;
  if (resolved.isArray()) {
    for (const QPDFObjectHandle& item : resolved.getArrayAsVector()) {
      evaluation = saturating_add(evaluation, evaluation_cost(item));
    }
  } else if (resolved.isDictionary() || resolved.isStream()) {
    evaluation = saturating_add(evaluation, evaluation_cost(functions));
  }
  cost.fill = saturating_mul(evaluations, evaluation);
  if (reference.isIndirect()) shadings_[reference.getObjGen()] = cost;
  if (filled) filled_ = saturating_add(filled_, cost.fill);
  return saturating_add(space, filled ? saturating_add(cost.built, cost.fill) : cost.built);
}

// The components of a mesh's colours: one, the input of its function, or
// those of its colour space.
std::uint64_t PdfResourceUses::color_components(QPDFObjectHandle shading) {
  if (!objects_.get(shading, "/Function").isNull()) return 1;
  QPDFObjectHandle space = objects_.get(shading, "/ColorSpace");
  if (space.isArray() && space.getArrayNItems() >= 2) {
    QPDFObjectHandle family = objects_.resolve(space.getArrayItem(0));
    if (named(family, "/ICCBased")) {
      QPDFObjectHandle profile = objects_.resolve(space.getArrayItem(1));
      return static_cast<std::uint64_t>(std::clamp<std::int64_t>(integer(objects_.get(profile, "/N"), 1), 1, 32));
    }
    if (named(family, "/DeviceN")) {
      QPDFObjectHandle names = objects_.resolve(space.getArrayItem(1));
      return names.isArray() ? std::clamp<std::uint64_t>(static_cast<std::uint64_t>(names.getArrayNItems()), 1, 32) : 1;
    }
    if (named(family, "/Lab") || named(family, "/CalRGB")) return 3;
    return 1;
  }
  if (named(space, "/DeviceRGB") || named(space, "/RGB")) return 3;
  if (named(space, "/DeviceCMYK") || named(space, "/CMYK")) return 4;
  return 1;
}

// The vertices or patches a mesh shading's data holds at most, as poppler
// keeps them.
std::uint64_t PdfResourceUses::mesh_parts(QPDFObjectHandle shading, std::int64_t type) {
  const std::uint64_t bytes = objects_.decoded_size(shading, PDF_RESOURCE_USES, false);
  auto bits = [&](const char* key) {
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(integer(objects_.get(shading, key), 1), 1, 32));
  };
  const std::uint64_t flag = type == 5 ? 0 : bits("/BitsPerFlag");
  const std::uint64_t point = 2 * bits("/BitsPerCoordinate");
  const std::uint64_t color = saturating_mul(bits("/BitsPerComponent"), color_components(shading));
  if (type <= 5) return saturating_mul(bytes, 8) / (flag + point + color);
  // A patch that goes on from the last gives 8 points and 2 colours.
  return saturating_mul(bytes, 8) / (flag + 8 * point + 2 * color);
}

// What poppler does for marked content with this property list each time
// it opens: an optional content membership is read and its groups looked
// up, or its visibility expression evaluated.
std::uint64_t PdfResourceUses::membership_cost(QPDFObjectHandle reference) {
  QPDFObjectHandle membership = objects_.resolve(reference);
  if (!membership.isDictionary() || !named(objects_.get(membership, "/Type"), "/OCMD")) return 0;
  std::uint64_t cost = membership.unparse().size();
  QPDFObjectHandle groups = objects_.get(membership, "/OCGs");
  if (groups.isArray()) {
    cost = saturating_add(cost, saturating_mul(static_cast<std::uint64_t>(groups.getArrayNItems()), MEMBER_BYTES));
  }
  return saturating_add(cost, visibility_cost(membership.getKey("/VE"), 0));
}

// Evaluated as written: a part listed twice is evaluated twice.
std::uint64_t PdfResourceUses::visibility_cost(QPDFObjectHandle expression, std::size_t depth) {
  if (depth > VISIBILITY_DEPTH) return 0;
  const bool indirect = expression.isIndirect();
  const auto key = std::make_pair(indirect ? expression.getObjGen() : QPDFObjGen(), depth);
  if (indirect) {
    if (auto known = expressions_.find(key); known != expressions_.end()) return known->second;
  }
  QPDFObjectHandle resolved = objects_.resolve(expression);
  std::uint64_t cost = MEMBER_BYTES;
  if (resolved.isArray()) {
    for (const QPDFObjectHandle& item : resolved.getArrayAsVector())
      cost = saturating_add(cost, visibility_cost(item, depth + 1));
  }
  if (indirect) expressions_[key] = cost;
  return cost;
}

}  // namespace zirn::readers
