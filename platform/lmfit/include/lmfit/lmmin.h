#pragma once
// Levenberg-Marquardt minimisation of a sum of squared residuals, with the
// Jacobian estimated by forward differences.

// How the minimiser runs. lm_control_double holds the double-precision
// defaults.
struct lm_control_struct {
  double ftol;       // relative change of the sum of squares that ends the fit
  double xtol;       // relative change of the parameters that ends the fit
  double gtol;       // orthogonality of residuals and Jacobian that ends the fit
  double epsilon;    // relative step of the difference quotients
  double stepbound;  // initial bound of the step, times the scaled parameters
  int patience;      // at most patience * (n_par + 1) evaluations
  int scale_diag;    // 1: scale the parameters by the Jacobian's column norms
  int verbosity;     // 0: no progress messages (nothing else is supported)
};

struct lm_status_struct {
  double fnorm;   // norm of the residual vector at the result
  int nfev;       // evaluations made
  int outcome;    // 0 bad input; 1-4 converged; 5 patience used up; 6-8 tolerances too small
  int userbreak;  // 1 when the evaluation asked to stop
};

extern const lm_control_struct lm_control_double;

// Fills fvec[0 .. m_dat-1] with the residuals at par; setting *userbreak
// non-zero stops the fit.
typedef void (*lm_evaluate_fn)(const double* par, int m_dat, const void* data, double* fvec, int* userbreak);

// Minimises the residuals of evaluate over the n_par parameters in par,
// which hold the start on entry and the result on return. status may be
// null.
void lmmin(int n_par, double* par, int m_dat, const void* data, lm_evaluate_fn evaluate,
           const lm_control_struct* control, lm_status_struct* status);
