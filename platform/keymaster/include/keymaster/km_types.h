/*
 * Plain C data layouts shared by the keymaster clients and the libraries around them. A parameter
 * is a tag plus a union, and the tag itself says which union member is valid: its top four bits
 * hold the value type and the low 28 bits its number. Sets, blobs and chains are pointer and
 * length pairs that do not record who owns the memory, so ownership follows from the call that
 * filled them. The free functions at the end are for structures the keymaster device allocated.
 */
#pragma once
// Keymaster data types: tags with their published values, parameters,
// blobs, certificate chains and key characteristics.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The type sits in bits 28 to 31, leaving the rest for the tag number. From KM_BIGNUM on, bit 31
// is set, so these values do not fit a signed 32-bit int and should be handled as unsigned.
typedef enum {
  KM_INVALID = 0u << 28,
  KM_ENUM = 1u << 28,
  // The _REP types mark tags that may occur several times in one set, each entry adding a value,
  // as a key with two digests has two KM_TAG_DIGEST entries.
  KM_ENUM_REP = 2u << 28,
  KM_UINT = 3u << 28,
  KM_UINT_REP = 4u << 28,
  KM_ULONG = 5u << 28,
  KM_DATE = 6u << 28,
  KM_BOOL = 7u << 28,
  KM_BIGNUM = 8u << 28,
  KM_BYTES = 9u << 28,
  KM_ULONG_REP = 10u << 28,
} keymaster_tag_type_t;

// Each value is type | number, so KM_TAG_KEY_SIZE is 0x30000000 | 3 = 0x30000003. Changing a tag's
// type therefore changes its value as well as the union member that readers use.
typedef enum {
  KM_TAG_INVALID = KM_INVALID | 0,
  KM_TAG_PURPOSE = KM_ENUM_REP | 1,
  KM_TAG_ALGORITHM = KM_ENUM | 2,
  KM_TAG_KEY_SIZE = KM_UINT | 3,
  KM_TAG_BLOCK_MODE = KM_ENUM_REP | 4,
  KM_TAG_DIGEST = KM_ENUM_REP | 5,
  KM_TAG_PADDING = KM_ENUM_REP | 6,
  KM_TAG_CALLER_NONCE = KM_BOOL | 7,
  KM_TAG_MIN_MAC_LENGTH = KM_UINT | 8,
  KM_TAG_KDF = KM_ENUM_REP | 9,
  KM_TAG_EC_CURVE = KM_ENUM | 10,
  // Unlike the key size, this is a 64-bit value and belongs in long_integer.
  KM_TAG_RSA_PUBLIC_EXPONENT = KM_ULONG | 200,
  KM_TAG_ECIES_SINGLE_HASH_MODE = KM_BOOL | 201,
  KM_TAG_INCLUDE_UNIQUE_ID = KM_BOOL | 202,
  KM_TAG_BLOB_USAGE_REQUIREMENTS = KM_ENUM | 301,
  KM_TAG_BOOTLOADER_ONLY = KM_BOOL | 302,
  KM_TAG_ROLLBACK_RESISTANCE = KM_BOOL | 303,
  KM_TAG_HARDWARE_TYPE = KM_ENUM | 304,
  KM_TAG_ACTIVE_DATETIME = KM_DATE | 400,
  KM_TAG_ORIGINATION_EXPIRE_DATETIME = KM_DATE | 401,
  KM_TAG_USAGE_EXPIRE_DATETIME = KM_DATE | 402,
  KM_TAG_MIN_SECONDS_BETWEEN_OPS = KM_UINT | 403,
  KM_TAG_MAX_USES_PER_BOOT = KM_UINT | 404,
  KM_TAG_ALL_USERS = KM_BOOL | 500,
  KM_TAG_USER_ID = KM_UINT | 501,
  KM_TAG_USER_SECURE_ID = KM_ULONG_REP | 502,
  KM_TAG_NO_AUTH_REQUIRED = KM_BOOL | 503,
  KM_TAG_USER_AUTH_TYPE = KM_ENUM | 504,
  KM_TAG_AUTH_TIMEOUT = KM_UINT | 505,
  KM_TAG_ALLOW_WHILE_ON_BODY = KM_BOOL | 506,
  KM_TAG_TRUSTED_USER_PRESENCE_REQUIRED = KM_BOOL | 507,
  KM_TAG_TRUSTED_CONFIRMATION_REQUIRED = KM_BOOL | 508,
  KM_TAG_UNLOCKED_DEVICE_REQUIRED = KM_BOOL | 509,
  KM_TAG_ALL_APPLICATIONS = KM_BOOL | 600,
  KM_TAG_APPLICATION_ID = KM_BYTES | 601,
  KM_TAG_EXPORTABLE = KM_BOOL | 602,
  KM_TAG_APPLICATION_DATA = KM_BYTES | 700,
  KM_TAG_CREATION_DATETIME = KM_DATE | 701,
  KM_TAG_ORIGIN = KM_ENUM | 702,
  // A different tag from KM_TAG_ROLLBACK_RESISTANCE (303), despite the similar name.
  KM_TAG_ROLLBACK_RESISTANT = KM_BOOL | 703,
  KM_TAG_ROOT_OF_TRUST = KM_BYTES | 704,
  KM_TAG_OS_VERSION = KM_UINT | 705,
  KM_TAG_OS_PATCHLEVEL = KM_UINT | 706,
  KM_TAG_UNIQUE_ID = KM_BYTES | 707,
  KM_TAG_ATTESTATION_CHALLENGE = KM_BYTES | 708,
  KM_TAG_ATTESTATION_APPLICATION_ID = KM_BYTES | 709,
  KM_TAG_ATTESTATION_ID_BRAND = KM_BYTES | 710,
  KM_TAG_ATTESTATION_ID_DEVICE = KM_BYTES | 711,
  KM_TAG_ATTESTATION_ID_PRODUCT = KM_BYTES | 712,
  KM_TAG_ATTESTATION_ID_SERIAL = KM_BYTES | 713,
  KM_TAG_ATTESTATION_ID_IMEI = KM_BYTES | 714,
  KM_TAG_ATTESTATION_ID_MEID = KM_BYTES | 715,
  KM_TAG_ATTESTATION_ID_MANUFACTURER = KM_BYTES | 716,
  KM_TAG_ATTESTATION_ID_MODEL = KM_BYTES | 717,
  KM_TAG_VENDOR_PATCHLEVEL = KM_UINT | 718,
  KM_TAG_BOOT_PATCHLEVEL = KM_UINT | 719,
  KM_TAG_ASSOCIATED_DATA = KM_BYTES | 1000,
  KM_TAG_NONCE = KM_BYTES | 1001,
  KM_TAG_AUTH_TOKEN = KM_BYTES | 1002,
  KM_TAG_MAC_LENGTH = KM_UINT | 1003,
  KM_TAG_RESET_SINCE_ID_ROTATION = KM_BOOL | 1004,
  // Short names of five tags, as the factory tools call them.
  KM_HARDWARE_TYPE = KM_TAG_HARDWARE_TYPE,
  // An alias equals its full name, so a switch cannot have both as cases.
  KM_BOOT_PATCHLEVEL = KM_TAG_BOOT_PATCHLEVEL,
  KM_TRUSTED_USER_PRESENCE_REQUIRED = KM_TAG_TRUSTED_USER_PRESENCE_REQUIRED,
  KM_TRUSTED_CONFIRMATION_REQUIRED = KM_TAG_TRUSTED_CONFIRMATION_REQUIRED,
  KM_UNLOCKED_DEVICE_REQUIRED = KM_TAG_UNLOCKED_DEVICE_REQUIRED,
} keymaster_tag_t;

// No algorithm has value 0, so a zeroed field does not name one.
typedef enum {
  KM_ALGORITHM_RSA = 1,
  KM_ALGORITHM_EC = 3,
  KM_ALGORITHM_AES = 32,
  KM_ALGORITHM_HMAC = 128
} keymaster_algorithm_t;

typedef enum {
  KM_PURPOSE_ENCRYPT = 0,
  KM_PURPOSE_DECRYPT = 1,
  KM_PURPOSE_SIGN = 2,
  KM_PURPOSE_VERIFY = 3,
} keymaster_purpose_t;

typedef enum {
  KM_DIGEST_NONE = 0,
  KM_DIGEST_MD5 = 1,
  KM_DIGEST_SHA1 = 2,
  KM_DIGEST_SHA_2_224 = 3,
  KM_DIGEST_SHA_2_256 = 4,
  KM_DIGEST_SHA_2_384 = 5,
  KM_DIGEST_SHA_2_512 = 6,
} keymaster_digest_t;

// "None" is 1 here but 0 among the digests, so the two must not be mixed up or taken from zeroed
// memory.
typedef enum {
  KM_PAD_NONE = 1,
  KM_PAD_RSA_OAEP = 2,
  KM_PAD_RSA_PSS = 3,
  KM_PAD_RSA_PKCS1_1_5_ENCRYPT = 4,
  KM_PAD_RSA_PKCS1_1_5_SIGN = 5,
} keymaster_padding_t;

// Zero is a real curve, P-224; an unspecified curve can only be shown by leaving the tag out.
typedef enum {
  KM_EC_CURVE_P_224 = 0,
  KM_EC_CURVE_P_256 = 1,
  KM_EC_CURVE_P_384 = 2,
  KM_EC_CURVE_P_521 = 3
} keymaster_ec_curve_t;

typedef enum { KM_ORIGIN_GENERATED = 0, KM_ORIGIN_DERIVED = 1, KM_ORIGIN_IMPORTED = 2 } keymaster_key_origin_t;

typedef enum { KM_BLOB_STANDALONE = 0, KM_BLOB_REQUIRES_FILE_SYSTEM = 1 } keymaster_key_blob_usage_requirements_t;

typedef enum {
  KM_SECURITY_LEVEL_SOFTWARE = 0,
  KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT = 1,
  KM_SECURITY_LEVEL_STRONGBOX = 2,
} keymaster_security_level_t;

// Zero is success and failures are negative. V4_0::ErrorCode takes its values from these
// constants, so a code added here needs an entry there to have a name. The provisioning results,
// -3001 to -3004, lie outside the range used here.
typedef enum {
  KM_ERROR_OK = 0,
  KM_ERROR_UNSUPPORTED_PURPOSE = -2,
  KM_ERROR_UNSUPPORTED_ALGORITHM = -4,
  KM_ERROR_UNSUPPORTED_KEY_SIZE = -6,
  KM_ERROR_INVALID_KEY_BLOB = -33,
  KM_ERROR_INVALID_ARGUMENT = -38,
  KM_ERROR_SECURE_HW_COMMUNICATION_FAILED = -49,
  KM_ERROR_ATTESTATION_CHALLENGE_MISSING = -63,
  KM_ERROR_KEYMASTER_NOT_CONFIGURED = -64,
  KM_ERROR_ATTESTATION_APPLICATION_ID_MISSING = -65,
  KM_ERROR_CANNOT_ATTEST_IDS = -66,
  KM_ERROR_UNIMPLEMENTED = -100,
  KM_ERROR_UNKNOWN_ERROR = -1000,
} keymaster_error_t;

// Raw bytes with an explicit length, not a C string: zero bytes may occur inside and no terminator
// is implied.
typedef struct {
  const uint8_t* data;
  size_t data_length;
} keymaster_blob_t;

// After generate_key the caller releases key_material with free(); in a keybox the same structure
// carries PEM text.
typedef struct {
  const uint8_t* key_material;
  size_t key_material_size;
} keymaster_key_blob_t;

// Order is significant: the leaf, or the attestation key's own certificate, comes first.
typedef struct {
  keymaster_blob_t* entries;
  size_t entry_count;
} keymaster_cert_chain_t;

// Check the tag's type before reading the union. An RSA key size of 2048 is in integer, its
// exponent 65537 in long_integer; reading a member of another type gives meaningless data, or a
// bad pointer in the case of blob.
typedef struct {
  keymaster_tag_t tag;
  union {
    uint32_t enumerated;
    // False is expressed by the tag being absent from the set, not by a 0 here.
    int boolean;  // KM_BOOL: always true when present
    uint32_t integer;
    uint64_t long_integer;
    uint64_t date_time;
    keymaster_blob_t blob;
  };
} keymaster_key_param_t;

// May be a borrowed view, as from AuthorizationSet::param_set, or a malloc'd deep copy, as from
// CopyToParamSet. Only the latter goes to keymaster_free_param_set.
typedef struct {
  keymaster_key_param_t* params;
  size_t length;
} keymaster_key_param_set_t;

typedef struct {
  keymaster_key_param_set_t hw_enforced;
  keymaster_key_param_set_t sw_enforced;
} keymaster_key_characteristics_t;

// Keeps the top four bits: KM_TAG_DIGEST, 0x20000005, gives KM_ENUM_REP.
static inline keymaster_tag_type_t keymaster_tag_get_type(keymaster_tag_t tag) {
  return (keymaster_tag_type_t)(tag & (0xFu << 28));
}
// The other half of the split: 0x20000005 gives 5. The number alone does not say how the value is
// stored.
static inline uint32_t keymaster_tag_mask_type(keymaster_tag_t tag) { return tag & 0x0FFFFFFF; }

// Frees what the keymaster device allocated (the structures themselves are
// the caller's) and zeroes them.
void keymaster_free_param_set(keymaster_key_param_set_t* set);
void keymaster_free_characteristics(keymaster_key_characteristics_t* characteristics);
void keymaster_free_cert_chain(keymaster_cert_chain_t* chain);

#ifdef __cplusplus
}
#endif
