// The minimiser on problems whose minimum is known.
#include "lmfit/lmmin.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

// Rosenbrock's valley as two residuals: zero only at (1, 1).
void Rosenbrock(const double* p, int /*m*/, const void* /*data*/, double* f, int* /*stop*/) {
  f[0] = 10.0 * (p[1] - p[0] * p[0]);
  f[1] = 1.0 - p[0];
}

struct Curve {
  double t[8];
  double y[8];
};

// y = a * exp(b * t), eight exact points.
void Exponential(const double* p, int m, const void* data, double* f, int* /*stop*/) {
  const Curve* c = static_cast<const Curve*>(data);
  for (int i = 0; i < m; ++i) f[i] = c->y[i] - p[0] * std::exp(p[1] * c->t[i]);
}

// data points to the test's own non-const int, which is why the const can be cast away and the
// calls counted through it.
void StopAtOnce(const double* /*p*/, int m, const void* data, double* f, int* stop) {
  int* calls = static_cast<int*>(const_cast<void*>(data));
  ++*calls;
  for (int i = 0; i < m; ++i) f[i] = 1.0;
  *stop = 1;
}

TEST(Lmmin, DefaultControlIsTheDoublePrecisionOne) {
  EXPECT_EQ(lm_control_double.ftol, 30 * DBL_EPSILON);
  // 30 * DBL_EPSILON written out as a decimal, so a change of the factor in the code and in the
  // other checks would still be noticed here.
  EXPECT_EQ(lm_control_double.xtol, 6.661338147750939e-15);
  EXPECT_EQ(lm_control_double.gtol, 30 * DBL_EPSILON);
  EXPECT_EQ(lm_control_double.epsilon, 30 * DBL_EPSILON);
  EXPECT_EQ(lm_control_double.stepbound, 100.0);
  EXPECT_EQ(lm_control_double.patience, 100);
  EXPECT_EQ(lm_control_double.scale_diag, 1);
  EXPECT_EQ(lm_control_double.verbosity, 0);
}

TEST(Lmmin, FindsKnownMinima) {
  double par[2] = {-1.2, 1.0};
  lm_status_struct status;
  lmmin(2, par, 2, nullptr, Rosenbrock, &lm_control_double, &status);
  EXPECT_NEAR(par[0], 1.0, 1e-10);
  EXPECT_NEAR(par[1], 1.0, 1e-10);
  EXPECT_GE(status.outcome, 1);
  EXPECT_LE(status.outcome, 4);
  EXPECT_LT(status.fnorm, 1e-10);
  EXPECT_EQ(status.userbreak, 0);
  EXPECT_GT(status.nfev, 0);
  // The limit is patience * (n_par + 1), here 100 * (2 + 1).
  EXPECT_LE(status.nfev, 100 * 3);

  Curve c{};
  for (int i = 0; i < 8; ++i) {
    c.t[i] = 0.25 * i;
    // The samples lie exactly on the curve, at t from 0 to 1.75, so the best residual is zero and
    // the parameters can be checked tightly.
    c.y[i] = 2.5 * std::exp(-1.3 * c.t[i]);
  }
  // A rate of 0 starts the fit from the constant 1, away from the decaying curve.
  double fit[2] = {1.0, 0.0};
  lmmin(2, fit, 8, &c, Exponential, &lm_control_double, &status);
  EXPECT_NEAR(fit[0], 2.5, 1e-9);
  EXPECT_NEAR(fit[1], -1.3, 1e-9);
}

TEST(Lmmin, BadInputAndUserBreakLeaveTheStart) {
  double par[2] = {3.0, 4.0};
  lm_status_struct status;
  // Fewer residuals than parameters: nothing is evaluated.
  lmmin(2, par, 1, nullptr, Rosenbrock, &lm_control_double, &status);
  EXPECT_EQ(status.outcome, 0);
  EXPECT_EQ(par[0], 3.0);
  EXPECT_EQ(par[1], 4.0);

  int calls = 0;
  lmmin(2, par, 2, &calls, StopAtOnce, &lm_control_double, &status);
  // The stop is honoured at the very first evaluation, before a Jacobian is estimated, so there is
  // no second call and the start values remain.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status.userbreak, 1);
  // Still the start value set at the top: the refused call before this one did not touch par
  // either.
  EXPECT_EQ(par[0], 3.0);
}

}  // namespace
