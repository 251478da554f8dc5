// The shared helpers: hex both ways, the descriptor owner, OpenSSL owners.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cerrno>
#include <string>

#include "base/hex.h"
#include "base/openssl.h"
#include "base/unique_fd.h"

namespace {

TEST(Hex, EncodesEveryByteWithOptionalSeparator) {
  // The explicit length is needed because the first byte is NUL: built from the literal alone, the
  // string would be empty.
  const std::string bytes("\x00\x7f\x80\xff\x0a", 5);
  EXPECT_EQ(base::HexEncode(bytes), "007f80ff0a");
  EXPECT_EQ(base::HexEncode(bytes, " "), "00 7f 80 ff 0a");
  EXPECT_EQ(base::HexEncode(std::string()), "");
}

TEST(Hex, DecodesPairsAndRefusesWhatIsNotHex) {
  struct Case {
    std::string hex;
    const char* skip;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"007F80ff", "", true, std::string("\x00\x7f\x80\xff", 4)},
      {"", "", true, ""},
      {"0a 1b:2c", " :", true, "\x0a\x1b\x2c"},
      {"0 a", " ", true, "\x0a"},  // a skipped character may split a pair
      {"0a 1b", "", false, ""},
      {"0a1", "", false, ""},
      {"0g", "", false, ""},
      {std::string("0a\0", 3), "", false, ""},  // a NUL is no separator
  };
  for (const Case& c : cases) {
    // The old content shows that a successful decode replaces what out held, even when the input
    // is empty.
    std::string out = "old";
    EXPECT_EQ(base::HexDecode(c.hex, &out, c.skip), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.hex;
    }
  }
}

TEST(UniqueFd, ClosesOnceAndKeepsErrno) {
  // The plain number is kept beside the owner so that the descriptor can still be probed once the
  // owner is gone.
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::UniqueFd fd(raw);
    base::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    // Set as the last step of the scope, so that only the destructors run between here and the
    // check of errno below.
    errno = EFBIG;
  }
  EXPECT_EQ(errno, EFBIG) << "closing must not change errno";
  EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "the descriptor is closed";

  base::UniqueFd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the test owns the descriptor, so it has to close it itself at the end.
  int given = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_NE(fcntl(given, F_GETFD), -1) << "a released descriptor stays open";
  close(given);
}

TEST(OpenSsl, OwnersFreeWhatTheyHold) {
  // Leaks would show under the address sanitizer.
  base::UniqueX509 cert(X509_new());
  base::UniquePkey key(EVP_PKEY_new());
  base::UniqueBio bio(BIO_new(BIO_s_mem()));
  // This only proves that each allocation succeeded; the freeing happens when the three owners
  // leave the scope.
  EXPECT_TRUE(cert && key && bio);
}

}  // namespace
