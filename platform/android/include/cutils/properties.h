#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value (or default_value when unset) into value, at most
// PROPERTY_VALUE_MAX bytes with the terminator; returns its length.
int property_get(const char* key, char* value, const char* default_value);

// 0 on success, -1 on failure (bad key or value too long).
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
