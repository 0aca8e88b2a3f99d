// Dense linear-algebra aliases shared by every subsystem.
#ifndef CORDAVEX_COMMON_DENSE_H_
#define CORDAVEX_COMMON_DENSE_H_

#include <Eigen/Dense>

namespace cordavex {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using MatrixRef = Eigen::Ref<Matrix>;
using VectorRef = Eigen::Ref<Vector>;
using ConstMatrixRef = const Eigen::Ref<const Matrix>&;
using ConstVectorRef = const Eigen::Ref<const Vector>&;

}  // namespace cordavex

#endif  // CORDAVEX_COMMON_DENSE_H_
