#pragma once

// One node for all the tests of a suite whose tests do not interfere with each other: starting a
// node and its coordinator for every test would cost most of their time.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {

class SharedNodeTest : public ::testing::Test {
  protected:
    // A suite that needs other settings, or variables in the node's environment, starts its node
    // with these from a SetUpTestSuite of its own.
    static void start_shared_node(NodeOptions options = {},
                                  const std::map<std::string, std::string>& environment = {}) {
        options.start = false;
        node_ = std::make_unique<RunningNode>(std::move(options));
        for (const auto& [name, value] : environment)
            node_->home().environment.insert_or_assign(name, value);
        node_->start();
    }
    static void SetUpTestSuite() { start_shared_node(); }
    static void TearDownTestSuite() { node_.reset(); }

    static RunningNode& node() { return *node_; }
    static TusClient owner() { return TusClient(*node_, node_->owner_ticket()); }

  private:
    // Suites run one after the other, each with its own node.
    inline static std::unique_ptr<RunningNode> node_;
};

}  // namespace vesk::testing
