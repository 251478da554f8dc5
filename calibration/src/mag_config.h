#pragma once
// "mag-orient", "mag-softiron", "mag-sensitivity": magnetometer settings
// typed by the operator, stored in registry groups named after the
// magnetometer's package. They stream nothing and ignore --dry-run.
#include <cstdint>
#include <string>
#include <vector>

#include "calibrator.h"

class MagOrientation : public Calibrator {
 public:
  explicit MagOrientation(yol::Connection* connection);
  int Run(const Arguments& arguments) override;
  int ParseArgs(const Arguments& arguments);
  int Reset();

 private:
  char** axes = nullptr;  // the three axis texts, in the arguments' argv
};

class MagSoftIron : public Calibrator {
 public:
  explicit MagSoftIron(yol::Connection* connection);
  int Run(const Arguments& arguments) override;
  int ParseArgs(const Arguments& arguments);
  int Reset();
  // The magnetometer lookup the three commands share: prints the search
  // line and gives the package name.
  static int GetMagName(Calibrator* calibrator, std::string* package_name);

 private:
  std::vector<float> matrix;
};

class MagCurrentSensitivity : public Calibrator {
 public:
  enum ChargeSpeed : int32_t { kNormal = 0, kFast = 1, kBoth = 2 };

  explicit MagCurrentSensitivity(yol::Connection* connection);
  int Run(const Arguments& arguments) override;
  int ParseArgs(const Arguments& arguments);
  // 0 when the group's file was removed or never existed, the lookup's
  // code, or -1.
  int ResetForChargeSpeed(ChargeSpeed speed);

 private:
  std::vector<float> sensitivities;
  ChargeSpeed charge_speed = kNormal;
  bool clear = false;
};
