#include "image/md5.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace fwu {

Md5Digest md5(ByteView data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Md5Digest digest{};
  unsigned int size = 0;
  // These fail only when libcrypto cannot allocate or lacks MD5; there is no sane way on.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace fwu
