// The curl transport against servers that misbehave: wrong ranges, cut or
// stalled bodies, error statuses, refused connections; and what it sends:
// POST bodies, request headers, credentials.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "agent/network_transport.h"
#include "support/http_test_server.h"
#include "support/server_process.h"
#include "support/test_util.h"

namespace pkgdlv {
namespace {

using ::pkgdlv::testing::CodeOf;
using ::pkgdlv::testing::HttpFault;
using ::pkgdlv::testing::PatternBytes;
using ::pkgdlv::testing::SecondsSince;

class TransportFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    body_ = PatternBytes(200'000);
    server_.AddFile("/f.bin", body_);
  }

  Result RangeCode(uint64_t first, uint64_t length, uint64_t* received = nullptr) {
    std::vector<uint8_t> buffer(length);
    return CodeOf([&] {
      RangeResult got = transport_->DownloadRange(server_.Url("/f.bin"), first, buffer);
      if (received) *received = got.received;
    });
  }

  std::string body_;
  testing::HttpTestServer server_;
  std::unique_ptr<NetworkTransport> transport_ = NewCurlTransportFactory()->Create();
};

// A whole-file answer to a range is taken only when it is the range; a
// partial answer must be for the range asked.
TEST_F(TransportFaultTest, AnAnswerForAnotherRangeIsRefused) {
  server_.SetFault("/f.bin", {.ignoreRange = true});
  uint64_t received = 0;
  EXPECT_EQ(RangeCode(1000, 1000), result::kDownloadFailed);  // bytes from 0 for a range from 1000
  EXPECT_EQ(RangeCode(0, 1000), result::kDownloadFailed);     // more than the range holds
  EXPECT_EQ(RangeCode(0, body_.size() + 10, &received), result::kOk);
  EXPECT_EQ(received, body_.size());

  for (const char* content_range : {"bytes 0-999/200000", "bytes 1000-2999/200000", "bytes */200000", "garbage"}) {
    server_.SetFault("/f.bin", {.contentRange = content_range});
    EXPECT_EQ(RangeCode(1000, 1000), result::kDownloadFailed) << content_range;
  }
}

// With the default rate, each window of the low-speed rule must bring its
// share of bytes, or all that is left of the body when that is less; a
// transfer paced by a receive limit is slow but not stalled.
TEST_F(TransportFaultTest, SlowServersEndWithATimeOut) {
  server_.AddFile("/small.bin", body_.substr(0, 1500));
  server_.AddFile("/tiny.bin", body_.substr(0, 40));
  struct Case {
    std::string name, path;
    HttpFault fault;
    uint64_t receiveLimit;  // bytes per second; 0: none
    uint64_t range;         // bytes asked from 0; 0: the whole body
    Result code;
  } cases[] = {
      {"trickle", "/tiny.bin", {.bytesPerSecond = 2}, 0, 0, result::kTransferTimeout},
      {"trickled range", "/f.bin", {.bytesPerSecond = 2}, 0, 40, result::kTransferTimeout},
      {"stall mid-body", "/f.bin", {.stallAfter = 5000}, 0, 0, result::kTransferTimeout},
      {"small body, slowly", "/small.bin", {.bytesPerSecond = 600}, 0, 0, result::kTransferTimeout},
      {"steady", "/f.bin", {.bytesPerSecond = 400'000}, 0, 0, result::kOk},
      {"paced by a low receive limit", "/small.bin", {}, 2048, 0, result::kOk},
  };
  ConnectionOptions options;
  options.lowSpeedWindowMs = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetFault(c.path, c.fault);
    options.maxReceiveBytesPerSecond = c.receiveLimit;
    transport_->SetConnectionOptions(options);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(c.range);
    EXPECT_EQ(CodeOf([&] {
                if (c.range) {
                  transport_->DownloadRange(server_.Url(c.path), 0, buffer);
                } else {
                  transport_->DownloadBytes(server_.Url(c.path));
                }
              }),
              c.code);
    EXPECT_LT(SecondsSince(start), 3.0);
  }
}

TEST_F(TransportFaultTest, AbortEndsAStalledTransfer) {
  server_.SetFault("/f.bin", {.stallAfter = 1000});
  std::thread aborter([&] {
    while (server_.RequestCount("/f.bin") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    transport_->Abort();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { transport_->DownloadBytes(server_.Url("/f.bin")); }), result::kCancelled);
  EXPECT_LT(SecondsSince(start), 1.0);  // woken, not left to the next progress tick
  aborter.join();
  EXPECT_EQ(transport_->State(), TransportState::kAborted);
  EXPECT_TRUE(transport_->WaitCancellable(0));

  // Aborted stays aborted until Reset, so a late request cannot slip through.
  server_.SetFault("/f.bin", {});
  EXPECT_EQ(CodeOf([&] { transport_->DownloadBytes(server_.Url("/f.bin")); }), result::kCancelled);
  transport_->Reset();
  EXPECT_FALSE(transport_->IsAborted());
  EXPECT_EQ(transport_->DownloadBytes(server_.Url("/f.bin")).size(), body_.size());
}

// The failure text names the host but never the password in the URL.
TEST_F(TransportFaultTest, ConnectionFailuresHaveTheirOwnCodes) {
  int port = testing::FreeLocalPort();
  try {
    transport_->DownloadText("http://agent:s3cret@127.0.0.1:" + std::to_string(port) + "/x");
    FAIL() << "a closed port answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), result::kConnectionRefused);
    EXPECT_EQ(e.description().find("s3cret"), std::string::npos) << e.description();
    EXPECT_NE(e.description().find("127.0.0.1"), std::string::npos) << e.description();
  }
  EXPECT_EQ(transport_->HttpStatus(), 0);
  EXPECT_EQ(CodeOf([&] { transport_->DownloadText("http://no-such-host.invalid/x"); }), result::kHostNotFound);
  EXPECT_EQ(CodeOf([&] { transport_->DownloadText("ftp://127.0.0.1/x"); }), result::kInvalidProtocol);
}

TEST_F(TransportFaultTest, CredentialsGoOnlyToTheHostAskedAndOnlyUntilReset) {
  server_.SetFault("/f.bin", {.requireAuth = true});
  server_.AddRedirect("/elsewhere", "http://localhost:" + std::to_string(server_.port()) + "/f.bin");
  EXPECT_EQ(CodeOf([&] { transport_->DownloadBytes(server_.Url("/f.bin")); }), result::kHttpNotFound);
  EXPECT_EQ(transport_->HttpStatus(), 401);

  transport_->SetCredentials("agent", "s3cret");
  EXPECT_EQ(transport_->DownloadBytes(server_.Url("/f.bin")).size(), body_.size());
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Basic YWdlbnQ6czNjcmV0");

  // Another host after a redirect does not get them.
  EXPECT_EQ(CodeOf([&] { transport_->DownloadBytes(server_.Url("/elsewhere")); }), result::kHttpNotFound);
  EXPECT_EQ(transport_->HttpStatus(), 401);
  EXPECT_TRUE(server_.Requests().back().Header("Authorization").empty());

  transport_->Reset();
  EXPECT_EQ(CodeOf([&] { transport_->DownloadBytes(server_.Url("/f.bin")); }), result::kHttpNotFound);
  EXPECT_TRUE(server_.Requests().back().Header("Authorization").empty());
}

TEST_F(TransportFaultTest, PostsBodyAndHeadersAndASinkFailureEndsTheRange) {
  server_.AddFile("/QS/GetPackageInfo.aspx", "answer", {{"Content-Hash", "aGFzaA=="}});
  const std::vector<uint8_t> answer = transport_->DownloadBytes(
      server_.Url("/QS/GetPackageInfo.aspx"), {.headers = {{"X-Endpoint", "GetPackageInfo"}}, .postBody = "<r/>"});
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "answer");
  EXPECT_NE(transport_->ResponseHeaderText().find("aGFzaA=="), std::string::npos);
  EXPECT_EQ(std::make_pair(transport_->ResponseHeader("CONTENT-hash"), transport_->ResponseHeader("RedirectUrl")),
            std::make_pair(std::optional<std::string>("aGFzaA=="), std::optional<std::string>()));
  const testing::RecordedRequest request = server_.Requests().back();
  EXPECT_EQ(std::tie(request.method, request.body), std::make_tuple("POST", "<r/>"));
  EXPECT_EQ(request.Header("x-endpoint"), "GetPackageInfo");

  EXPECT_THROW(transport_->DownloadRange(server_.Url("/f.bin"), 0, 100'000,
                                         [](std::span<const uint8_t>) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_EQ(transport_->State(), TransportState::kFailed);
}

}  // namespace
}  // namespace pkgdlv
