// How the self-test prints and compares parameter sets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "attestation_constants.h"
#include "verify_attestation.h"

using keymaster::AuthorizationSet;
using keymaster::Param;

namespace {

std::string Print(const keymaster_key_param_t& p) {
  std::ostringstream os;
  os << p;
  return os.str();
}

// Entries keep the order in which they are listed, and the printed set expected in the first test
// relies on it.
AuthorizationSet Set(std::initializer_list<keymaster_key_param_t> params) {
  AuthorizationSet s;
  for (const auto& p : params) s.push_back(p);
  return s;
}

}  // namespace

TEST(VerifyFormat, Entries) {
  // Bytes are printed in hex without padding: 0x05, 0xab and 0x10 come out as "5ab10", the first
  // without its leading zero.
  const uint8_t bytes[] = {0x05, 0xab, 0x10};
  // The type held in the tag selects the format, so an unknown tag number still prints its bytes.
  // Repeatable types add "(Rep)", and ~0ull must appear as 2^64 - 1 and not as -1.
  struct Case {
    keymaster_key_param_t param;
    const char* text;
  } cases[] = {
      {Param(KM_TAG_ALGORITHM, KM_ALGORITHM_EC), "Tag: KM_TAG_ALGORITHM Enum: 3"},
      {Param(KM_TAG_PURPOSE, KM_PURPOSE_SIGN), "Tag: KM_TAG_PURPOSE (Rep) Enum: 2"},
      {Param(KM_TAG_KEY_SIZE, 2048), "Tag: KM_TAG_KEY_SIZE Int: 2048"},
      {Param(KM_TAG_RSA_PUBLIC_EXPONENT, 65537), "Tag: KM_TAG_RSA_PUBLIC_EXPONENT Long: 65537"},
      {Param(KM_TAG_USER_SECURE_ID, ~0ull), "Tag: KM_TAG_USER_SECURE_ID (Rep) Long: 18446744073709551615"},
      {Param(KM_TAG_CREATION_DATETIME, 1766300000000ull), "Tag: KM_TAG_CREATION_DATETIME Date: 1766300000000"},
      {Param(KM_TAG_NO_AUTH_REQUIRED), "Tag: KM_TAG_NO_AUTH_REQUIRED Bool: 1"},
      {Param(KM_TAG_ATTESTATION_ID_BRAND, bytes, 3), "Tag: KM_TAG_ATTESTATION_ID_BRAND Bytes:  5ab10"},
      {Param(KM_TAG_ROOT_OF_TRUST, nullptr, 0), "Tag: KM_TAG_ROOT_OF_TRUST Bytes: (null)"},
      {Param(KM_HARDWARE_TYPE, 1), "Tag: KM_HARDWARE_TYPE Enum: 1"},
      {Param(KM_UNLOCKED_DEVICE_REQUIRED), "Tag: KM_UNLOCKED_DEVICE_REQUIRED Bool: 1"},
      {Param(KM_BOOT_PATCHLEVEL, 20261201), "Tag: KM_BOOT_PATCHLEVEL Int: 20261201"},
      {Param(static_cast<keymaster_tag_t>(KM_BYTES | 999), bytes, 1), "Tag: <Unknown> Bytes:  5"},
      {Param(KM_TAG_INVALID, 0), "Tag: KM_TAG_INVALID Invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Print(c.param), c.text);

  std::ostringstream os;
  os << AuthorizationSet() << "|" << Set({Param(KM_TAG_KEY_SIZE, 256), Param(KM_TAG_INCLUDE_UNIQUE_ID)});
  // A set with entries opens with a newline of its own, hence the one after the bar, while an
  // empty set prints only "(Empty)" and a line end.
  EXPECT_EQ(os.str(), "(Empty)\n|\nTag: KM_TAG_KEY_SIZE Int: 256\nTag: KM_TAG_INCLUDE_UNIQUE_ID Bool: 1\n");
}

TEST(VerifyFormat, Equality) {
  const char a[] = "abc", b[] = "abd";
  // The type sits in the top four bits, and 11 lies beyond those keymaster defines. Such an entry
  // does not even equal its own copy. The shift is unsigned because 11 << 28 does not fit a signed
  // int.
  auto other_type = static_cast<keymaster_tag_t>((11u << 28) | 5);
  // 1ull << 40 has only zeros in its lower 32 bits, so a comparison cut to 32 bits would take it
  // for 0. Null data equals null data but not an empty block at a real address, and the value of
  // an invalid tag is ignored.
  struct Case {
    AuthorizationSet x, y;
    bool equal;
  } cases[] = {
      {Set({}), Set({}), true},
      {Set({Param(KM_TAG_KEY_SIZE, 256)}), Set({}), false},
      {Set({Param(KM_TAG_KEY_SIZE, 256)}), Set({Param(KM_TAG_MIN_MAC_LENGTH, 256)}), false},
      {Set({Param(KM_TAG_DIGEST, 4)}), Set({Param(KM_TAG_DIGEST, 4)}), true},
      {Set({Param(KM_TAG_DIGEST, 4)}), Set({Param(KM_TAG_DIGEST, 0)}), false},
      // 64-bit values differ in their upper half.
      {Set({Param(KM_TAG_CREATION_DATETIME, 1ull << 40)}), Set({Param(KM_TAG_CREATION_DATETIME, 0)}), false},
      {Set({Param(KM_TAG_ATTESTATION_ID_MODEL, a, 3)}), Set({Param(KM_TAG_ATTESTATION_ID_MODEL, a, 3)}), true},
      {Set({Param(KM_TAG_ATTESTATION_ID_MODEL, a, 3)}), Set({Param(KM_TAG_ATTESTATION_ID_MODEL, b, 3)}), false},
      {Set({Param(KM_TAG_ATTESTATION_ID_MODEL, a, 3)}), Set({Param(KM_TAG_ATTESTATION_ID_MODEL, a, 2)}), false},
      {Set({Param(KM_TAG_ATTESTATION_ID_MODEL, nullptr, 0)}), Set({Param(KM_TAG_ATTESTATION_ID_MODEL, a, 0)}), false},
      {Set({Param(KM_TAG_ROOT_OF_TRUST, nullptr, 0)}), Set({Param(KM_TAG_ROOT_OF_TRUST, nullptr, 0)}), true},
      {Set({Param(KM_TAG_INVALID, 0)}), Set({Param(KM_TAG_INVALID, 7)}), true},
      {Set({Param(other_type, 1)}), Set({Param(other_type, 1)}), false},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(c.x == c.y, c.equal) << "case " << i++;
}

TEST(VerifyFormat, ProductionRootIsTheCommittedFixture) {
  std::ifstream f(std::string(TESTKIT_SOURCE_DIR) + "/provisioning/attestation/prod_root.der", std::ios::binary);
  // Stream buffer iterators read raw bytes without skipping whitespace. The parentheses around the
  // first argument keep the line from being parsed as a function declaration.
  std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty and is caught by the size, before the contents are
  // compared.
  ASSERT_EQ(der.size(), kProdAttestationRootSize);
  // The length is passed explicitly because DER may hold zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(der, std::string(reinterpret_cast<const char*>(kProdAttestationRoot), kProdAttestationRootSize));
}
