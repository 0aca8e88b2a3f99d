#include "common/row_structure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace cordavex {
namespace {

// A hash of the magnitudes of a row's entries: a row and its negation get
// the same one.
uint64_t MagnitudeHash(ConstMatrixRef G, Eigen::Index i) {
  uint64_t hash = 1469598103934665603ULL;
  for (Eigen::Index j = 0; j < G.cols(); ++j) {
    const double magnitude = std::abs(G(i, j));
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
  // The Dense rows with the hash of their magnitudes, which a row shares
  // with its negation.
  std::vector<std::pair<uint64_t, Eigen::Index>> dense;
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
    dense.emplace_back(MagnitudeHash(G, i), i);
  }
  // Only rows of one hash can pair: the rows of each hash, in order, each
  // paired with the first earlier one still unpaired that is its negation.
  std::sort(dense.begin(), dense.end());
  for (auto group = dense.begin(); group != dense.end();) {
    const uint64_t hash = group->first;
    const auto group_end =
        std::find_if(group, dense.end(), [hash](const auto& row) { return row.first != hash; });
    for (auto row = group + 1; row != group_end; ++row) {
      const Eigen::Index i = row->second;
      const auto partner = std::find_if(group, row, [&](const auto& earlier) {
        return negation_[earlier.second] < 0 && G.row(earlier.second) == -G.row(i);
      });
      if (partner == row) continue;
      negation_[i] = partner->second;
      negation_[partner->second] = i;
    }
    group = group_end;
  }
  // A row with a term of its own: unpaired, or the first of its pair.
  for (Eigen::Index i = 0; i < p; ++i)
    if (kind_[i] == Kind::Dense && (negation_[i] < 0 || negation_[i] > i))
      dense_terms_.push_back(i);
}

}  // namespace cordavex
