/*
 * Keeps the process-wide stage hooks as an immutable shared snapshot: each registration copies the
 * current registry, changes one stage's hooks in the copy and swaps the copy in under the mutex.
 * Readers keep the snapshot they took. Build hooks run in wave, spatial, routing order.
 */
#include "engine/stage_hooks.h"

#include <mutex>

namespace zirn::engine {
namespace {

std::mutex registry_mutex;
std::shared_ptr<const StageRegistry> registry = std::make_shared<const StageRegistry>();  // GUARDED_BY(registry_mutex)

template <typename Change>
void update(Change&& change) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  // Copy-on-write: a snapshot already handed out by stage_registry is never changed, so a query in
  // flight keeps the hooks it started with.
  auto next = std::make_shared<StageRegistry>(*registry);
  change(*next);
  registry = std::move(next);
}

void run_builder(const StageBuilder& builder, std::string_view name, Generation& gen) {
  if (!builder) return;
  std::shared_ptr<const StageState> state = builder(gen);
  // A builder that returns null leaves gen.stages without an entry for that name.
  if (state) gen.stages[std::string(name)] = std::move(state);
}

}  // namespace

void register_stage(NegationStage stage) { update([&](StageRegistry& r) { r.negation = std::move(stage); }); }
void register_stage(GrammarStage stage) { update([&](StageRegistry& r) { r.grammar = std::move(stage); }); }
void register_stage(WaveStage stage) { update([&](StageRegistry& r) { r.wave = std::move(stage); }); }
void register_stage(SpatialStage stage) { update([&](StageRegistry& r) { r.spatial = std::move(stage); }); }
void register_stage(RoutingStage stage) { update([&](StageRegistry& r) { r.routing = std::move(stage); }); }

void clear_stages() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry = std::make_shared<const StageRegistry>();
}

std::shared_ptr<const StageRegistry> stage_registry() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  // Returns a copy of the shared pointer taken under the lock, so the snapshot stays valid after
  // later registrations.
  return registry;
}

void run_build_stages(const StageRegistry& stages, Generation& gen) {
  run_builder(stages.wave.build, WAVE_STAGE, gen);
  run_builder(stages.spatial.build, SPATIAL_STAGE, gen);
  run_builder(stages.routing.build, ROUTING_STAGE, gen);
}

}  // namespace zirn::engine
