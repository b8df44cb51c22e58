// What the module was given, as tests and benchmarks look at it: its
// allocations, the scratch area's size (and one withheld, to test a module
// that must do without), the selections made.
#include "minibbs/channels/host_state.h"

namespace minibbs {

std::size_t Host::allocation_count() const { return impl_->allocations.size(); }
void* Host::allocation(std::size_t i) const {
  return i < impl_->allocations.size() ? impl_->allocations[i].first.get() : nullptr;
}
std::size_t Host::allocation_size(std::size_t i) const {
  return i < impl_->allocations.size() ? impl_->allocations[i].second : 0;
}
void* Host::last_allocation_of(std::size_t bytes) const {
  for (auto it = impl_->allocations.rbegin(); it != impl_->allocations.rend(); ++it)
    if (it->second == bytes) return it->first.get();
  return nullptr;
}
std::size_t Host::scratch_size() const { return impl_->scratch_total; }
std::size_t Host::selection_count() const { return impl_->selections; }

bool Host::withhold_scratch_area(int n) {
  Channel* c = impl_->channel(n);
  if (!c) return false;
  c->scratch_withheld = true;
  return true;
}

}  // namespace minibbs
