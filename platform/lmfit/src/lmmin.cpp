/*
 * Runs the fit through cminpack's lmdif. lmmin checks its arguments, allocates lmdif's work arrays
 * and passes Evaluate as the callback, with a Context on the stack that carries the caller's
 * function and data in and a stop request back out. Once lmdif returns, the status is filled from
 * the final residual vector, the evaluation count and lmdif's return code.
 */
#include "lmfit/lmmin.h"

#include <cminpack.h>

#include <cfloat>
#include <cmath>
#include <vector>

namespace {

constexpr double kUserTol = 30 * DBL_EPSILON;

struct Context {
  lm_evaluate_fn evaluate;
  const void* data;
  int userbreak;
};

int Evaluate(void* p, int m, int /*n*/, const double* x, double* fvec, int /*iflag*/) {
  Context* context = static_cast<Context*>(p);
  int stop = 0;
  context->evaluate(x, m, context->data, fvec, &stop);
  if (stop != 0) {
    context->userbreak = 1;
    return -1;  // lmdif returns at once
  }
  return 0;
}

}  // namespace

const lm_control_struct lm_control_double = {kUserTol, kUserTol, kUserTol, kUserTol, 100.0, 100, 1, 0};

void lmmin(int n_par, double* par, int m_dat, const void* data, lm_evaluate_fn evaluate,
           const lm_control_struct* control, lm_status_struct* status) {
  lm_status_struct local{};
  if (!status) status = &local;
  *status = lm_status_struct{};
  if (n_par <= 0 || m_dat < n_par || !par || !evaluate || !control || control->patience <= 0) {
    status->outcome = 0;
    return;
  }
  const size_t n = static_cast<size_t>(n_par), m = static_cast<size_t>(m_dat);
  std::vector<double> fvec(m), diag(n, 1.0), fjac(m * n), qtf(n), wa1(n), wa2(n), wa3(n), wa4(m);
  std::vector<int> ipvt(n);
  Context context{evaluate, data, 0};
  int nfev = 0;
  // mode 1 scales by the Jacobian's column norms; mode 2 keeps diag at 1,
  // that is no scaling.
  int mode = control->scale_diag ? 1 : 2;
  // fjac is stored by columns with m_dat rows, hence m_dat as its leading dimension. With patience
  // 100 and two parameters the evaluation limit is 100 * 3 = 300.
  int info = lmdif(Evaluate, &context, m_dat, n_par, par, fvec.data(), control->ftol, control->xtol, control->gtol,
                   control->patience * (n_par + 1), control->epsilon, diag.data(), mode, control->stepbound, 0, &nfev,
                   fjac.data(), m_dat, ipvt.data(), qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  double sum = 0;
  for (double f : fvec) sum += f * f;
  status->fnorm = std::sqrt(sum);
  status->nfev = nfev;
  status->userbreak = context.userbreak;
  // A negative info comes from Evaluate's -1. It is reported as outcome 0, the same as bad input,
  // so userbreak is what tells the two apart.
  status->outcome = info < 0 ? 0 : info;
}
