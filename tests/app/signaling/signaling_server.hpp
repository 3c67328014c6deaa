#pragma once
// One test network server (with its three HTTPS listeners) for all tests of a suite, back at its
// start-up state before every test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vez/fixtures/network_server.hpp"

namespace vez::testing {

class SignalingServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures::NetworkServer::Options options;
    options.tls = true;
    auto started = fixtures::NetworkServer::start(options);
    if (started) {
      server_ = std::move(*started);
    } else {
      start_error_ = started.error();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_) << "the test network server did not start: " << start_error_;
    server_->reset();
  }

  static fixtures::NetworkServer& server() { return *server_; }

 private:
  static inline std::unique_ptr<fixtures::NetworkServer> server_;
  static inline std::string start_error_;
};

}  // namespace vez::testing
