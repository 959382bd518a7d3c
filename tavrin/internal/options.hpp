// applyOptions: the one loop that applies a list of options, for every kind
// of topic and bridge. Not API.
#pragma once

#include <vector>

namespace tavrin::internal {

// applyOptions applies `opts` in order to `o`: a later option overrides an
// earlier one; an empty option does nothing.
template <class Options, class Option>
void applyOptions(Options& o, const std::vector<Option>& opts) {
  for (const Option& opt : opts) {
    if (opt) opt(&o);
  }
}

}  // namespace tavrin::internal
