#include "agent/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/transport_test_support.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "util/base64.h"
#include "util/error.h"

namespace pkgdlv {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::CodeOf;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(engine());
  return out;
}

// The chain computed independently, with OpenSSL's one-shot HMAC.
Bytes ReferenceChain(std::span<const uint8_t> data, size_t block_size) {
  Bytes chain;
  for (size_t offset = 0; offset < data.size(); offset += block_size) {
    const size_t length = std::min(block_size, data.size() - offset);
    const uint8_t* key = chain.empty() ? nullptr : chain.data() + chain.size() - 32;
    uint8_t digest[32];
    unsigned int digest_length = 0;
    HMAC(EVP_sha256(), key, key ? 32 : 0, data.data() + offset, length, digest, &digest_length);
    chain.insert(chain.end(), digest, digest + digest_length);
  }
  return chain;
}

Bytes ReferenceSha256(std::span<const uint8_t> data) {
  Bytes digest(32);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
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

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const std::shared_ptr<Crypto> crypto = NewOpenSslCrypto();
  testing::TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(crypto->Sha256(ToBytes(c.input))), c.digest);
    testing::WriteFile(dir / "input", c.input);
    EXPECT_EQ(Hex(crypto->Sha256File(dir / "input")), c.digest);
  }
  EXPECT_EQ(CodeOf([&] { crypto->Sha256File(dir / "missing"); }), result::kFileNotFound);
}

// The file hasher's chains are checked block by block below; here the one
// block call: block 0 has an empty key, later blocks the previous digest.
TEST(BlockHashTest, ChainMatchesAnIndependentComputation) {
  const Bytes block = ToBytes("block");
  const Bytes chain = ReferenceChain(ToBytes("blockblock"), block.size());
  const Sha256Digest first = BlockHash(block, {});
  const Sha256Digest second = BlockHash(block, first);
  EXPECT_EQ(Bytes(first.begin(), first.end()), Bytes(chain.begin(), chain.begin() + 32));
  EXPECT_EQ(Bytes(second.begin(), second.end()), Bytes(chain.begin() + 32, chain.end()));
  EXPECT_EQ(CodeOf([&] { BlockHash(block, Bytes(31)); }), result::kInvalidArg);
}

TEST(FileHasherTest, HashesEverySizeAroundTheBlockSizeAndSurvivesFailures) {
  constexpr uint32_t kBlock = 64;
  testing::TempDir dir;
  FileHasher hasher(kBlock);  // one hasher for all files: its buffer is reused
  for (size_t size : {0u, 63u, 64u, 65u, 10'000u}) {
    SCOPED_TRACE(size);
    const Bytes data = RandomBytes(size, static_cast<uint32_t>(size));
    const auto path = dir / ("file" + std::to_string(size));
    testing::WriteFile(path, std::string(data.begin(), data.end()));
    const FileHashes hashes = hasher.Hash(path);
    EXPECT_EQ(hashes.size, size);
    EXPECT_EQ(Bytes(hashes.file_hash.begin(), hashes.file_hash.end()), ReferenceSha256(data));
    EXPECT_EQ(hashes.block_hashes.size(), (size + kBlock - 1) / kBlock * 32);
    EXPECT_EQ(hashes.block_hashes, ReferenceChain(data, kBlock));
  }
  // A failure leaves the hasher usable.
  EXPECT_EQ(CodeOf([&] { hasher.Hash(dir / "missing"); }), result::kFileNotFound);
  EXPECT_NE(CodeOf([&] { hasher.Hash(dir.path()); }), result::kOk);  // a folder cannot be read as a file
  testing::WriteFile(dir / "abc", "abc");
  EXPECT_EQ(Hex(hasher.Hash(dir / "abc").file_hash),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(CodeOf([] { FileHasher zero(0); }), result::kInvalidArg);

  // Blocks larger than the hasher's read buffer are fed to their HMAC in
  // pieces; the chain is the same.
  constexpr uint32_t kLargeBlock = FileHasher::kMaxReadBytes * 2 + 5;
  const Bytes large = RandomBytes(kLargeBlock * 2 + 7, 7);
  testing::WriteFile(dir / "large", std::string(large.begin(), large.end()));
  const FileHashes hashes = FileHasher(kLargeBlock).Hash(dir / "large");
  EXPECT_EQ(hashes.size, large.size());
  EXPECT_EQ(hashes.block_hashes, ReferenceChain(large, kLargeBlock));
}

// ---- Signatures ----

void WritePrivateKey(EVP_PKEY* key, const std::filesystem::path& path, const char* passphrase = nullptr) {
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  const EVP_CIPHER* cipher = passphrase ? EVP_aes_128_cbc() : nullptr;
  ASSERT_EQ(PEM_write_PrivateKey(file, key, cipher, nullptr, 0, nullptr, const_cast<char*>(passphrase)), 1);
  fclose(file);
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
  const std::string other_key = crypto_->PublicKeyBase64FromPrivateKey(KeyPath(1));
  const Bytes signature = crypto_->Sign(data, KeyPath(0));
  EXPECT_TRUE(crypto_->Verify(data, signature, public_key));

  testing::WriteFile(dir_ / "snapshot.xml", std::string(data.begin(), data.end()));
  EXPECT_TRUE(crypto_->Verify(data, crypto_->SignFile(dir_ / "snapshot.xml", KeyPath(0)), public_key));
  // Line breaks in the key text, as a document may carry it, do not matter.
  EXPECT_TRUE(crypto_->Verify(data, signature, public_key.substr(0, 40) + "\r\n " + public_key.substr(40)));

  Bytes tampered_data = data;
  tampered_data[10] ^= 1;
  Bytes tampered_signature = signature;
  tampered_signature[signature.size() / 2] ^= 0x10;
  EXPECT_FALSE(crypto_->Verify(tampered_data, signature, public_key));
  EXPECT_FALSE(crypto_->Verify(data, tampered_signature, public_key));
  EXPECT_FALSE(crypto_->Verify(data, signature, other_key));
  EXPECT_FALSE(crypto_->Verify(data, {}, public_key));
  EXPECT_FALSE(crypto_->Verify(data, Bytes(signature.begin(), signature.end() - 1), public_key));

  // Key text that is no public key is an error, not a failed check.
  for (const std::string& key :
       {std::string(""), std::string("not base64!"), public_key.substr(1),
        Base64Encode(std::string_view("not a key at all")), public_key.substr(0, public_key.size() - 8) + "AAAAAAA="}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CodeOf([&] { crypto_->Verify(data, signature, key); }), result::kInvalidArg);
  }
}

TEST_P(SignatureTest, MatchesTheOpenSslTool) {
  const std::string key = KeyPath(0).string();
  const std::string from_tool =
      RunCommand("openssl pkey -in '" + key + "' -pubout -outform DER 2>/dev/null | base64 -w0");
  ASSERT_FALSE(from_tool.empty());
  EXPECT_EQ(crypto_->PublicKeyBase64FromPrivateKey(KeyPath(0)), from_tool);

  // A signature the tool checks with its defaults (SHA-256, PKCS#1 v1.5 for RSA).
  testing::WriteFile(dir_ / "data", "signed by the agent");
  const Bytes signature = crypto_->SignFile(dir_ / "data", KeyPath(0));
  testing::WriteFile(dir_ / "signature", std::string(signature.begin(), signature.end()));
  const std::string public_pem = (dir_ / "public.pem").string();
  const std::string verdict = RunCommand("openssl pkey -in '" + key + "' -pubout -out '" + public_pem +
                                         "' && openssl dgst -sha256 -verify '" + public_pem + "' -signature '" +
                                         (dir_ / "signature").string() + "' '" + (dir_ / "data").string() + "' 2>&1");
  EXPECT_EQ(verdict, "Verified OK\n");
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, SignatureTest, ::testing::Values("RSA", "EC"));

TEST(PrivateKeyTest, UnusableKeyFilesAreErrors) {
  testing::TempDir dir;
  const std::shared_ptr<Crypto> crypto = NewOpenSslCrypto();
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  WritePrivateKey(ec, dir / "encrypted.pem", "secret");
  EVP_PKEY_free(ec);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  WritePrivateKey(ed, dir / "ed25519.pem");
  EVP_PKEY_free(ed);
  testing::WriteFile(dir / "text.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
  testing::WriteFile(dir / "huge.pem", std::string(100'000, 'A'));

  struct Case {
    const char* file;
    Result code;
  };
  const Case cases[] = {
      {"missing.pem", result::kFileNotFound}, {"encrypted.pem", result::kInvalidData},
      {"ed25519.pem", result::kInvalidData},  {"text.pem", result::kInvalidData},
      {"huge.pem", result::kInvalidData},
  };
  const Bytes data = ToBytes("data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(CodeOf([&] { crypto->Sign(data, dir / c.file); }), c.code);
    EXPECT_EQ(CodeOf([&] { crypto->PublicKeyBase64FromPrivateKey(dir / c.file); }), c.code);
  }
}

}  // namespace
}  // namespace pkgdlv
