#include "common/row_structure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace cordavex {
namespace {

// A hash of the magnitudes of a row's entries: a row and its negation get
// the same one.
uint64_t MagnitudeHash(const Eigen::Ref<const Eigen::RowVectorXd>& row) {
  uint64_t hash = 1469598103934665603ULL;
  for (Eigen::Index j = 0; j < row.size(); ++j) {
    const double magnitude = std::abs(row[j]);
    uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ULL;
  }
  return hash;
}

}  // namespace

void RowStructure::read(ConstMatrixRef G) {
  const Eigen::Index p = G.rows();
  kind_.assign(p, Kind::Zero);
  column_.assign(p, -1);
  value_.assign(p, 0.0);
  negation_.assign(p, -1);
  singles_.clear();
  dense_terms_.clear();
  // The Dense rows still without a negation, by the hash of their magnitudes.
  std::unordered_map<uint64_t, std::vector<Eigen::Index>> unpaired;
  // The non-zeros of each row, and its last non-zero column, read down G's
  // columns (its storage order).
  std::vector<Eigen::Index> nonzeros(p, 0);
  for (Eigen::Index j = 0; j < G.cols(); ++j) {
    // Through the column's own pointer the loads are contiguous.
    const double* column = G.col(j).data();
    for (Eigen::Index i = 0; i < p; ++i) {
      const bool nonzero = column[i] != 0.0;
      nonzeros[i] += nonzero;
      column_[i] = nonzero ? j : column_[i];
    }
  }
  for (Eigen::Index i = 0; i < p; ++i) {
    if (nonzeros[i] == 0) continue;
    if (nonzeros[i] == 1) {
      kind_[i] = Kind::Single;
      value_[i] = G(i, column_[i]);
      singles_.push_back(i);
      continue;
    }
    kind_[i] = Kind::Dense;
    column_[i] = -1;
    std::vector<Eigen::Index>& candidates = unpaired[MagnitudeHash(G.row(i))];
    const auto partner = std::find_if(candidates.begin(), candidates.end(),
                                      [&](Eigen::Index k) { return G.row(k) == -G.row(i); });
    if (partner != candidates.end()) {
      negation_[i] = *partner;
      negation_[*partner] = i;
      candidates.erase(partner);
      continue;
    }
    candidates.push_back(i);
    dense_terms_.push_back(i);
  }
}

}  // namespace cordavex
