#include "ranking/stages.h"

#include "engine/stage_hooks.h"
#include "ranking/negation_stage.h"
#include "ranking/query_grammar_stage.h"
#include "ranking/spatial_stage.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_stage.h"

namespace zirn {

void register_ranking_stages() {
  // Negation parses before the grammar (the engine's hook order), so a
  // negated phrase never reaches the grammar as a positive one.
  register_negation_stage();
  register_query_grammar_stage();
  register_wave_stage();
  register_spatial_stage();
  register_wormhole_stage();
}

}  // namespace zirn
