#pragma once
// OpenSSL objects owned by std::unique_ptr, freed by their own free call.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace base {

// The deleter of any OpenSSL type: OpenSslFree<X509_free>.
template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using UniqueX509 = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using UniqueBio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using UniqueBignum = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;

}  // namespace base
