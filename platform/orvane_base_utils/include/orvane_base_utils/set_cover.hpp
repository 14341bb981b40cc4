// Set cover over trajectory segments: pick candidates whose element sets together cover every
// element that any candidate covers.
#pragma once

#include <map>
#include <set>
#include <vector>

namespace orvane_base_utils
{

enum class SolveMethod : int
{
  /// Repeatedly takes the candidate covering the most uncovered elements.
  Greedy = 0,
  /// Exact minimum cover (fewest candidates). Exact reductions first (a candidate that alone
  /// covers an element is taken; candidates whose remaining elements another candidate holds,
  /// and elements implied by others, are dropped), then branch and bound on each independent
  /// part of the rest (parts that share no candidate), bounded
  /// below by giving every uncovered element the weight 1 / (largest gain of a candidate holding
  /// it). A search that exceeds its budget (nodes and operations, about a tenth of a second)
  /// falls back, with a WARN, to the best cover found so far, never worse than the greedy ones.
  Ilp = 1,
  /// Takes every candidate that is the only one covering some element, then continues greedily.
  Propagate = 2,
};

template<typename T>
class SetCoverSolver
{
public:
  /// Returns chosen candidate ids (each a key of `candidates`, ascending, no repeats) whose sets
  /// cover the union of all candidate sets. Empty candidates, or only empty sets, give an empty
  /// result. Ties between equally good candidates go to the smaller id, or, with
  /// `prefer_continuous`, first to a candidate whose id is next to (differs by one from) an id
  /// already chosen. The result is deterministic.
  static std::vector<T> solve(const std::map<T, std::set<T>> & candidates, SolveMethod method,
    bool prefer_continuous);
};

extern template class SetCoverSolver<int>;

}  // namespace orvane_base_utils
