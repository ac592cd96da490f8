#include "agent/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/test_util.h"
#include "util/base64.h"
#include "util/error.h"

namespace pkgdlv {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::CodeOf;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The chain computed independently, with OpenSSL's one-shot HMAC: block 0
// has an empty key, later blocks the previous digest.
Bytes ReferenceChain(std::span<const uint8_t> data, size_t block_size) {
  Bytes chain;
  for (size_t offset = 0; offset < data.size(); offset += block_size) {
    const uint8_t* key = chain.empty() ? nullptr : chain.data() + chain.size() - 32;
    uint8_t digest[32];
    unsigned int digest_length = 0;
    HMAC(EVP_sha256(), key, key ? 32 : 0, data.data() + offset, std::min(block_size, data.size() - offset), digest,
         &digest_length);
    chain.insert(chain.end(), digest, digest + digest_length);
  }
  return chain;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  pclose(pipe);
  return out;
}

TEST(FileHasherTest, MatchesAnIndependentChainAroundTheBlockSizeAndSurvivesFailures) {
  testing::TempDir dir;
  // Blocks larger than the hasher's read buffer are fed to their HMAC in pieces.
  constexpr uint32_t kLarge = FileHasher::kMaxReadBytes * 2 + 5;
  const std::pair<uint32_t, size_t> cases[] = {{64, 0}, {64, 63}, {64, 64}, {64, 65}, {64, 10'000}, {kLarge, 2 * kLarge + 7}};
  for (const auto& [block, size] : cases) {
    SCOPED_TRACE(size);
    const std::string data = testing::PatternBytes(size, static_cast<unsigned>(size));
    testing::WriteFile(dir / "file", data);
    FileHasher hasher(block);
    const FileHashes hashes = hasher.Hash(dir / "file");
    Bytes sha(32);
    SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), sha.data());
    EXPECT_EQ(hashes.size, size);
    EXPECT_EQ(Bytes(hashes.file_hash.begin(), hashes.file_hash.end()), sha);
    EXPECT_EQ(hashes.block_hashes, ReferenceChain(ToBytes(data), block));
    // A failure leaves the hasher usable.
    EXPECT_EQ(CodeOf([&] { hasher.Hash(dir / "missing"); }), result::kFileNotFound);
    EXPECT_NE(CodeOf([&] { hasher.Hash(dir.path()); }), result::kOk);  // a folder cannot be read as a file
    EXPECT_EQ(hasher.Hash(dir / "file").block_hashes, hashes.block_hashes);
  }
  EXPECT_EQ(CodeOf([] { FileHasher zero(0); }), result::kInvalidArg);
  EXPECT_EQ(CodeOf([] { BlockHash(ToBytes("block"), Bytes(31)); }), result::kInvalidArg);
}

// The parameter is the key kind: "RSA" or "EC".
class SignatureTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::filesystem::path KeyPath(int i) const { return testing::TestKey(GetParam(), i); }

  testing::TempDir dir_;
  std::shared_ptr<Crypto> crypto_ = NewOpenSslCrypto();
};

TEST_P(SignatureTest, SignedDataVerifiesAndAlteredDataOrKeyDoesNot) {
  const Bytes data = ToBytes("<Snapshot id=\"{1}\"><Root size=\"0\"/></Snapshot>");
  const std::string public_key = crypto_->PublicKeyBase64FromPrivateKey(KeyPath(0));
  const Bytes signature = crypto_->Sign(data, KeyPath(0));
  EXPECT_TRUE(crypto_->Verify(data, signature, public_key));
  // Line breaks in the key text, as a document may carry it, do not matter.
  EXPECT_TRUE(crypto_->Verify(data, signature, public_key.substr(0, 40) + "\r\n " + public_key.substr(40)));

  Bytes tampered_data = data, tampered_signature = signature;
  tampered_data[10] ^= 1;
  tampered_signature[signature.size() / 2] ^= 0x10;
  EXPECT_FALSE(crypto_->Verify(tampered_data, signature, public_key));
  EXPECT_FALSE(crypto_->Verify(data, tampered_signature, public_key));
  EXPECT_FALSE(crypto_->Verify(data, signature, crypto_->PublicKeyBase64FromPrivateKey(KeyPath(1))));
  EXPECT_FALSE(crypto_->Verify(data, {}, public_key));
  EXPECT_FALSE(crypto_->Verify(data, Bytes(signature.begin(), signature.end() - 1), public_key));

  // Key text that is no public key is an error, not a failed check.
  for (const std::string& key : {std::string(""), std::string("not base64!"), public_key.substr(1),
                                 Base64Encode(std::string_view("not a key at all")),
                                 public_key.substr(0, public_key.size() - 8) + "AAAAAAA="}) {
    EXPECT_EQ(CodeOf([&] { crypto_->Verify(data, signature, key); }), result::kInvalidArg) << key;
  }
}

// Signatures and keys are exchanged with other programs: the tool must
// accept ours (SHA-256, PKCS#1 v1.5 for RSA) and derive the same public key.
TEST_P(SignatureTest, MatchesTheOpenSslTool) {
  const std::string key = KeyPath(0).string();
  EXPECT_EQ(crypto_->PublicKeyBase64FromPrivateKey(KeyPath(0)),
            RunCommand("openssl pkey -in '" + key + "' -pubout -outform DER 2>/dev/null | base64 -w0"));
  testing::WriteFile(dir_ / "data", "signed by the agent");
  const Bytes signature = crypto_->SignFile(dir_ / "data", KeyPath(0));
  testing::WriteFile(dir_ / "signature", std::string(signature.begin(), signature.end()));
  const std::string public_pem = (dir_ / "public.pem").string();
  EXPECT_EQ(RunCommand("openssl pkey -in '" + key + "' -pubout -out '" + public_pem + "' && openssl dgst -sha256 -verify '" +
                       public_pem + "' -signature '" + (dir_ / "signature").string() + "' '" +
                       (dir_ / "data").string() + "' 2>&1"),
            "Verified OK\n");
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, SignatureTest, ::testing::Values("RSA", "EC"));

TEST(PrivateKeyTest, UnusableKeyFilesAreErrors) {
  testing::TempDir dir;
  const std::shared_ptr<Crypto> crypto = NewOpenSslCrypto();
  for (const char* args : {"-algorithm ED25519 -out ed25519.pem",
                           "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes128 -pass pass:secret -out encrypted.pem"}) {
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && openssl genpkey " + args + " 2>/dev/null").c_str()), 0);
  }
  testing::WriteFile(dir / "text.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
  testing::WriteFile(dir / "huge.pem", std::string(100'000, 'A'));
  const std::pair<const char*, Result> cases[] = {{"missing.pem", result::kFileNotFound},
      {"encrypted.pem", result::kInvalidData}, {"ed25519.pem", result::kInvalidData},
      {"text.pem", result::kInvalidData}, {"huge.pem", result::kInvalidData}};
  for (const auto& [file, code] : cases) {
    EXPECT_EQ(CodeOf([&] { crypto->Sign(ToBytes("data"), dir / file); }), code) << file;
    EXPECT_EQ(CodeOf([&] { crypto->PublicKeyBase64FromPrivateKey(dir / file); }), code) << file;
  }
}

}  // namespace
}  // namespace pkgdlv
