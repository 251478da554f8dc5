#pragma once
// Strict number parsers for command options and arguments: 0 when the whole
// text is a number, -22 when it is out of range, 0x80000001 when anything
// is left over. `out` may be null to validate only.
int parseInt(const char* text, int* out);
int parseFloat(const char* text, float* out);
int parseDouble(const char* text, double* out);
