#pragma once
// Result codes that travel up to the exit status.
constexpr int kErrInvalid = -22;  // bad option, argument or data
constexpr int kErrNoSensor = -2;  // no matching sensor
constexpr int kErrTimedOut = -110;
constexpr int kErrRetries = -11;       // reconnect retries exhausted
constexpr int kErrNotSupported = -38;  // command not served on this device type
constexpr int kErrTooLittle = -61;
constexpr int kErrMalformed = static_cast<int>(0x80000001u);
