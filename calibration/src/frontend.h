#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "calibrator.h"

// Global help text.
void printUsage(FILE* stream);
void printVersion();

// The calibrator that serves `command` on `device_type`; null when the
// command word is unknown. *unsupported is set when the word is known but
// not served on that device type.
std::unique_ptr<Calibrator> MakeCalibrator(const std::string& command, int device_type, yol::Connection* connection,
                                           bool* unsupported);
