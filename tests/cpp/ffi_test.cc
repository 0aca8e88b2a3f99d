// The FFI layer's own pieces: the buffer-size checks, the record writer, and
// the row-major view a handler builds over its buffers; and the backward
// handler called through an XLA FFI call frame that the test assembles itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/problem.h"
#include "dispatch/backward.h"
#include "ffi/buffer_checks.h"
#include "ffi/encode.h"
#include "test_problems.h"
#include "xla/ffi/api/c_api.h"

// The test plays the XLA runtime, which owns the errors that handlers create
// through its API.
struct XLA_FFI_Error {
  // Set from the creator's args by CreateError, and read directly by the rejection test without
  // going back through the API.
  XLA_FFI_Error_Code code;
  std::string message;
};

// The tests call the handler directly with a frame built by FfiCall, so no XLA client or compiled
// computation takes part.
extern "C" XLA_FFI_Error* CordavexSolveBackward(XLA_FFI_CallFrame* call_frame);

namespace cordavex {
namespace {

// Each buffer is one element longer than its expected count and filled with -1, so a write past
// the end shows in the last element. The constants 1, 2, 4 and 5 differ between fields, so two
// swapped destinations would show as well.
TEST(WriteSolution, WritesViolationDualBeforeZAndOnlyTheSizesGiven) {
  Solution s;
  s.x = Vector::Constant(2, 1.0);
  s.violation = Vector::Constant(3, 2.0);
  s.y = Vector(0);
  s.z = Vector::Constant(3, 4.0);
  s.violation_dual = Vector::Constant(3, 5.0);
  std::vector<double> x(3, -1), v(4, -1), y(1, -1), vd(4, -1), z(4, -1);
  // The sizes are n = 2, m = 0, p = 3. With m = 0 the y buffer must keep its -1.
  WriteSolution(s, 2, 0, 3, {x.data(), v.data(), y.data(), vd.data(), z.data()});
  EXPECT_EQ(x, (std::vector<double>{1, 1, -1}));
  EXPECT_EQ(v, (std::vector<double>{2, 2, 2, -1}));
  EXPECT_EQ(y, (std::vector<double>{-1}));
  EXPECT_EQ(vd, (std::vector<double>{5, 5, 5, -1}));
  EXPECT_EQ(z, (std::vector<double>{4, 4, 4, -1}));
}

TEST(ProblemView, ReadsRowMajorBuffersAndNeverAnEmptyOne) {
  const double Q[] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, q[] = {1, 2, 3};
  // G is 2 by 3 and its entries all differ, so the storage order matters: a column-major reading
  // would give 1, 3, 5 as the first row instead of 1, 2, 3.
  const double G[] = {1, 2, 3, 4, 5, 6}, h[] = {1, 2}, rho[] = {3, 4};
  // The empty A and b come with pointers that must never be read.
  const double* bogus = reinterpret_cast<const double*>(0x8);
  const ProblemView view(3, 0, 2, Q, q, bogus, bogus, G, h, rho);
  EXPECT_EQ(view.G.row(0), Eigen::RowVector3d(1, 2, 3));
  EXPECT_EQ(view.G.row(1), Eigen::RowVector3d(4, 5, 6));
  // Row-major storage puts Q(0, 2) at offset 2, which holds 3; column-major would put it at offset
  // 6, which holds 7.
  EXPECT_EQ(view.Q(0, 2), 3.0);
  EXPECT_EQ(view.A.rows(), 0);
  // The view must drop the pointer it was given for an empty block, not merely carry it with zero
  // rows.
  EXPECT_EQ(view.A.data(), nullptr);
  EXPECT_EQ(view.b.data(), nullptr);
}

TEST(BufferChecks, NameTheBufferAndBothCounts) {
  const int64_t dims_ok[] = {3, 3};
  const int64_t dims_bad[] = {8};
  const xla::ffi::AnyBuffer::Dimensions ok(dims_ok, 2), bad(dims_bad, 1);
  EXPECT_TRUE(CheckSizes(3, 0, 0, {{"Q", ok, "n*n", 9}}).success());
  // Q passes with 3 * 3 = 9 elements, so the error has to come from the second entry: with m = 0,
  // A must have 0 * 3 = 0 elements, but its one dimension is 8.
  const xla::ffi::Error err = CheckSizes(3, 0, 0, {{"Q", ok, "n*n", 9}, {"A", bad, "m*n", 0}});
  ASSERT_TRUE(err.failure());
  EXPECT_EQ(static_cast<int>(*err.errc()), 3);
  EXPECT_EQ(err.message(), "A must have m*n = 0 elements, got 8");
  // A rank-0 buffer has no first dimension to define n. The list of buffers is empty, so the error
  // can come only from the sizes themselves.
  const xla::ffi::Error rank0 = CheckSizes(FirstDimension({}), 0, 0, {});
  EXPECT_EQ(rank0.message(),
            "q, b and h must be vectors (rank >= 1); their first dimensions define n, m and p");
  // The product would be 2^80, beyond the int64 range. The expected -1 cannot be mistaken for a
  // real element count.
  EXPECT_EQ(CheckedProduct(int64_t{1} << 40, int64_t{1} << 40), -1);
}

// The runtime's side of the API that the handlers use: errors.
XLA_FFI_Error* CreateError(XLA_FFI_Error_Create_Args* args) {
  // The message is copied into the error, so the caller's text need not outlive this call. The
  // error is on the heap and must be released once, by DestroyError or by the unique_ptr that
  // FfiCall::call returns.
  return new XLA_FFI_Error{args->errc, args->message};
}
void GetErrorMessage(XLA_FFI_Error_GetMessage_Args* args) {
  // Lends a pointer into the error's own string, valid until the error is destroyed.
  args->message = args->error->message.c_str();
}
void DestroyError(XLA_FFI_Error_Destroy_Args* args) { delete args->error; }

const XLA_FFI_Api* Api() {
  // Static, so the address put into a frame stays valid after this function returns. Value
  // initialisation leaves the other function pointers null: a handler that comes to need another
  // API function needs an entry here first.
  static const XLA_FFI_Api api = [] {
    XLA_FFI_Api a{};
    a.struct_size = XLA_FFI_Api_STRUCT_SIZE;
    a.api_version = {XLA_FFI_Api_Version_STRUCT_SIZE, nullptr, XLA_FFI_API_MAJOR,
                     XLA_FFI_API_MINOR};
    a.XLA_FFI_Error_Create = CreateError;
    a.XLA_FFI_Error_GetMessage = GetErrorMessage;
    a.XLA_FFI_Error_Destroy = DestroyError;
    return a;
  }();
  return &api;
}

// One call of a handler at its execute stage, as XLA makes it: F64 buffers in
// and out, and i64 attributes passed sorted by name.
class FfiCall {
 public:
  void arg(std::vector<double> values) { args_.push_back(Make(std::move(values))); }
  void result(size_t count, double fill) {
    rets_.push_back(Make(std::vector<double>(count, fill)));
  }
  void attribute(const std::string& name, int64_t value) { attrs_[name].value = value; }
  // The reference may be used to resize the values between building the frame and calling, because
  // call() reads the sizes and data pointers afresh.
  std::vector<double>& arg_values(size_t k) { return args_[k]->values; }
  std::vector<double>& result_values(size_t k) { return rets_[k]->values; }

  // The error the handler returned, null on success.
  std::unique_ptr<XLA_FFI_Error> call(XLA_FFI_Handler* handler) {
    std::vector<XLA_FFI_ArgType> arg_types(args_.size(), XLA_FFI_ArgType_BUFFER);
    std::vector<XLA_FFI_RetType> ret_types(rets_.size(), XLA_FFI_RetType_BUFFER);
    std::vector<void*> args, rets;
    // Resizing may have moved the values or changed their count, so the descriptors are rebuilt
    // just before the call.
    for (auto& b : args_) args.push_back(b->refresh());
    for (auto& b : rets_) rets.push_back(b->refresh());
    std::vector<XLA_FFI_ByteSpan*> names;
    std::vector<void*> attrs;
    // Bound by reference because the name span and the scalar keep pointers into the map node; a
    // copy would leave them dangling after each iteration.
    for (auto& [name, a] : attrs_) {
      a.name = {name.data(), name.size()};
      a.scalar = {XLA_FFI_DataType_S64, &a.value};
      names.push_back(&a.name);
      attrs.push_back(&a.scalar);
    }
    std::vector<XLA_FFI_AttrType> attr_types(attrs.size(), XLA_FFI_AttrType_SCALAR);

    // The frame borrows the local vectors above, so it is valid only until this function returns.
    XLA_FFI_CallFrame frame{};
    frame.struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
    frame.api = Api();
    frame.stage = XLA_FFI_ExecutionStage_EXECUTE;
    frame.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr, static_cast<int64_t>(args.size()),
                  arg_types.data(), args.data()};
    frame.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr, static_cast<int64_t>(rets.size()),
                  ret_types.data(), rets.data()};
    frame.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr,      static_cast<int64_t>(attrs.size()),
                   attr_types.data(),         names.data(), attrs.data()};
    // Takes ownership of what CreateError allocated; a null result becomes an empty pointer, which
    // means success.
    return std::unique_ptr<XLA_FFI_Error>(handler(&frame));
  }

 private:
  // A rank-1 F64 buffer over its own values.
  struct Buffer {
    std::vector<double> values;
    // The buffer descriptor points at this field for its shape, so a Buffer must stay at one
    // address after refresh(). That is why they are held through unique_ptr, and the vectors of
    // them can grow freely.
    int64_t dim = 0;
    XLA_FFI_Buffer buffer{};
    void* refresh() {
      dim = static_cast<int64_t>(values.size());
      // Matrices are passed flat too, with rank 1, so a 3 by 3 Q arrives as 9 elements.
      buffer = {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, XLA_FFI_DataType_F64, values.data(), 1, &dim};
      return &buffer;
    }
  };
  static std::unique_ptr<Buffer> Make(std::vector<double> values) {
    auto b = std::make_unique<Buffer>();
    b->values = std::move(values);
    return b;
  }
  struct Attribute {
    int64_t value = 0;
    XLA_FFI_ByteSpan name{};
    XLA_FFI_Scalar scalar{};
  };
  std::vector<std::unique_ptr<Buffer>> args_, rets_;
  // Sorted by name, as XLA passes them; the nodes of a map never move.
  std::map<std::string, Attribute> attrs_;
};

std::vector<double> Values(const Vector& v) {
  return std::vector<double>(v.data(), v.data() + v.size());
}

constexpr double kSentinel = -7.0;

// A call of CordavexSolveBackward on an elastic problem (n = 3, m = 1, p = 2)
// at its relaxed point, with a cotangent that differs in every entry.
struct BackwardCall {
  explicit BackwardCall(int64_t linearisation) : qp(testing::RandomElastic(3, 3, 1, 2)) {
    // The last option is the target kappa, 1e-2, and the relaxed record is the one solved for it.
    const Solution s = testing::CallSolve(Method::Pdal, qp, {1e-9, 1000, 1, 1e-2}).relaxed;
    std::mt19937 rng(9);
    auto random = [&rng](int size) { return Values(testing::GaussianVector(rng, size)); };
    const int n = qp.n(), m = qp.m(), p = qp.p();
    // The positions are relied on by the tests: 0 to 6 are the problem, 7 to 11 the solution and
    // 12 to 16 the cotangent, both records in the order x, violation, y, violation_dual, z. A
    // braced list is evaluated left to right, so the random draws come in a fixed order.
    for (const std::vector<double>& v :
         {testing::RowMajor(qp.Q), Values(qp.q), testing::RowMajor(qp.A), Values(qp.b),
          testing::RowMajor(qp.G), Values(qp.h), Values(qp.rho), Values(s.x), Values(s.violation),
          Values(s.y), Values(s.violation_dual), Values(s.z), random(n), random(p), random(m),
          random(p), random(p)})
      frame.arg(v);
    for (const int count : {n * n, n, m * n, m, p * n, p, p}) frame.result(count, kSentinel);
    frame.attribute("linearisation", linearisation);
  }
  testing::QP qp;
  FfiCall frame;
};

TEST(SolveBackwardHandler, WritesTheGradientsOfBackwardInOrder) {
  for (const Linearisation linearisation : {Linearisation::Nominal, Linearisation::Relaxed}) {
    BackwardCall call(static_cast<int64_t>(linearisation));
    ASSERT_EQ(call.frame.call(CordavexSolveBackward), nullptr);
    // The same computation on the same buffers, called directly.
    FfiCall& f = call.frame;
    const int n = call.qp.n(), m = call.qp.m(), p = call.qp.p();
    const ProblemView problem(n, m, p, f.arg_values(0).data(), f.arg_values(1).data(),
                              f.arg_values(2).data(), f.arg_values(3).data(),
                              f.arg_values(4).data(), f.arg_values(5).data(),
                              f.arg_values(6).data());
    // Views five consecutive arguments as one record, starting at position `first`.
    auto record = [&f, n, m, p](size_t first) {
      return RecordView(n, m, p, f.arg_values(first).data(), f.arg_values(first + 1).data(),
                        f.arg_values(first + 2).data(), f.arg_values(first + 3).data(),
                        f.arg_values(first + 4).data());
    };
    std::vector<std::vector<double>> expected;
    // Starts from zeros while the handler's results start from the sentinel, so an entry left
    // unwritten, or added to instead of overwritten, would make the two disagree.
    for (const int count : {n * n, n, m * n, m, p * n, p, p}) expected.emplace_back(count, 0.0);
    Backward(problem, record(7), record(12), linearisation,
             {expected[0].data(), expected[1].data(), expected[2].data(), expected[3].data(),
              expected[4].data(), expected[5].data(), expected[6].data()});
    for (size_t k = 0; k < expected.size(); ++k) {
      // Equal infinities would pass the comparison below, so finiteness is checked separately.
      for (const double g : expected[k]) ASSERT_TRUE(std::isfinite(g));
      EXPECT_EQ(f.result_values(k), expected[k]) << "result " << k + 1;
    }
  }
}

struct BackwardRejection {
  const char* name;
  int arg;     // the argument given `size` elements, or -1
  int result;  // the result given `size` elements, or -1
  size_t size;
  int64_t linearisation;
  const char* message;
};

class SolveBackwardRejects : public ::testing::TestWithParam<BackwardRejection> {};

TEST_P(SolveBackwardRejects, WithInvalidArgumentAndWritesNothing) {
  const BackwardRejection& c = GetParam();
  BackwardCall call(c.linearisation);
  // Growing pads with 1.0 and shrinking drops the tail, so the count is what makes the call
  // invalid. For example, rho at position 6 goes from 2 elements to 3.
  if (c.arg >= 0) call.frame.arg_values(c.arg).resize(c.size, 1.0);
  // Padding with the sentinel keeps the final check valid for a result that was made longer.
  if (c.result >= 0) call.frame.result_values(c.result).resize(c.size, kSentinel);
  const std::unique_ptr<XLA_FFI_Error> error = call.frame.call(CordavexSolveBackward);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(error->message, c.message);
  for (size_t k = 0; k < 7; ++k)
    for (const double g : call.frame.result_values(k))
      ASSERT_EQ(g, kSentinel) << "result " << k + 1;
}

constexpr const char* kLinearisationMessage = "linearisation must be 0 (nominal) or 1 (relaxed)";

// With n = 3, m = 1 and p = 2, the expected counts are n*n = 9 and p*n = 6. Cotangent y is
// argument 12 + 2 = 14, the third vector of the second record. The linearisation values 2 and -1
// lie just outside the accepted 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Ffi, SolveBackwardRejects,
    ::testing::Values(BackwardRejection{"rho", 6, -1, 3, 0, "rho must have p = 2 elements, got 3"},
                      BackwardRejection{"x", 7, -1, 2, 0, "x must have n = 3 elements, got 2"},
                      BackwardRejection{"violation_dual", 10, -1, 1, 1,
                                        "violation_dual must have p = 2 elements, got 1"},
                      BackwardRejection{"cotangent_y", 14, -1, 0, 0,
                                        "cotangent y must have m = 1 elements, got 0"},
                      BackwardRejection{"cotangent_z", 16, -1, 3, 1,
                                        "cotangent z must have p = 2 elements, got 3"},
                      BackwardRejection{"result_Q", -1, 0, 8, 0,
                                        "result 1 (Q gradient) must have n*n = 9 elements, got 8"},
                      BackwardRejection{"result_G", -1, 4, 5, 0,
                                        "result 5 (G gradient) must have p*n = 6 elements, got 5"},
                      BackwardRejection{"result_rho", -1, 6, 3, 1,
                                        "result 7 (rho gradient) must have p = 2 elements, got 3"},
                      BackwardRejection{"linearisation_2", -1, -1, 0, 2, kLinearisationMessage},
                      BackwardRejection{"linearisation_negative", -1, -1, 0, -1,
                                        kLinearisationMessage}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cordavex
