/*
 * Runs one matrix product over the distinct dense rows of G and handles the other rows entry by
 * entry. A call to read has to come first: it stores the dense rows as columns and sizes the
 * scratch vectors that the products overwrite.
 */
#include "common/row_products.h"

namespace cordavex {

void RowProducts::read(ConstMatrixRef G) {
  structure_.read(G);
  const std::vector<Eigen::Index>& terms = structure_.dense_terms();
  dense_.resize(G.cols(), static_cast<Eigen::Index>(terms.size()));
  for (size_t r = 0; r < terms.size(); ++r) dense_.col(r) = G.row(terms[r]).transpose();
  dense_products_.read(dense_);
  term_of_.assign(static_cast<size_t>(G.rows()), -1);
  for (size_t r = 0; r < terms.size(); ++r) {
    const Eigen::Index i = terms[r], k = structure_.negation(i);
    term_of_[i] = static_cast<Eigen::Index>(r);
    if (k >= 0) term_of_[k] = static_cast<Eigen::Index>(r);
  }
  term_x_.resize(dense_.cols());
  term_z_.resize(dense_.cols());
}

void RowProducts::multiply(ConstVectorRef x, VectorRef out) {
  if (dense_.cols() > 0) dense_products_.multiply_transpose(dense_, x, term_x_);
  const std::vector<Eigen::Index>& terms = structure_.dense_terms();
  for (Eigen::Index i = 0; i < out.size(); ++i) {
    switch (structure_.kind(i)) {
      case RowStructure::Kind::Zero:
        out[i] = 0.0;
        break;
      case RowStructure::Kind::Single:
        out[i] = structure_.value(i) * x[structure_.column(i)];
        break;
      case RowStructure::Kind::Dense: {
        const Eigen::Index r = term_of_[i];
        // The row listed in terms owns the column and its partner flips the sign: for rows a and
        // -a with a'x = 5, out gets 5 and -5.
        out[i] = terms[r] == i ? term_x_[r] : -term_x_[r];
        break;
      }
    }
  }
}

void RowProducts::multiply_transpose(ConstVectorRef z, VectorRef out) {
  const std::vector<Eigen::Index>& terms = structure_.dense_terms();
  for (size_t r = 0; r < terms.size(); ++r) {
    const Eigen::Index i = terms[r], k = structure_.negation(i);
    // For rows a and -a with z = (3, 1), G'z is 3a - a, so the column a gets 2.
    term_z_[r] = k < 0 ? z[i] : z[i] - z[k];
  }
  if (dense_.cols() > 0) {
    dense_products_.multiply(dense_, term_z_, out);
  } else {
    out.setZero();
  }
  // Added last, onto the dense part or the zeros set above; several single rows can share a
  // column, so each one accumulates.
  for (const Eigen::Index i : structure_.singles())
    out[structure_.column(i)] += structure_.value(i) * z[i];
}

}  // namespace cordavex
