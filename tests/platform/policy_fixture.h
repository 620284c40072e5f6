// A runtime directory with configured policies: the worked example of docs/policies.md (a parent
// shaper over a child of priority, bandwidth-percent, police and WRED classes) and a three-level
// policy for walk-order tests. Tests change the configuration with set_config() and read it
// back through the policy client library; a fixture for other policies derives from PolicyTest
// and returns them from initial_config().
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "platform/qos_client/policy_store.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace policy_test
{

// The policy maps of the worked example: "edge-parent" shapes to 500 mbps over "edge-child", whose
// classes "voice", "video", "business" and class-default the configuration defines.
inline plat::json edge_policy_maps()
{
    return plat::json::parse(R"({
    "edge-child": { "classes": [
      { "class": "voice", "actions": ["priority level 1",
          { "police": { "rate": "20 percent", "burst": "10 ms" } }] },
      { "class": "video", "actions": ["bandwidth 30 percent", "queue-limit 50 ms"] },
      { "class": "business", "actions": [
          { "police": { "rate": "50 mbps", "burst": "1500 bytes", "peak-rate": "80 mbps",
                        "peak-burst": "3000 bytes", "conform-action": ["transmit"],
                        "exceed-action": ["set dscp af12"], "violate-action": ["drop"] } },
          "bandwidth remaining ratio 3"] },
      { "class": "class-default", "actions": ["bandwidth remaining ratio 1",
          "random-detect dscp 0-7 10 ms 20 ms", "random-detect default 20 ms 40 ms"] }
    ] },
    "edge-parent": { "classes": [
      { "class": "class-default", "actions": ["shape average 500 mbps", "service-policy edge-child"] }
    ] }
})");
}

inline plat::json example_config()
{
    plat::json cfg = plat::json::parse(R"({
  "access_lists": {
    "acl-video": { "type": "ipv4", "entries": ["permit udp any any range 5000 5100"] }
  },
  "class_maps": {
    "voice": { "mode": "match-any", "match": ["dscp ef", "cos 5"] },
    "video": { "mode": "match-any", "match": ["dscp af41 af42", "access-group ipv4 acl-video"] },
    "business": { "mode": "match-all", "match": ["precedence 2 3", "not qos-group 7"] },
    "x": { "match": ["vlan 100-200"] },
    "y": { "match": ["discard-class 1"] }
  },
  "policy_maps": {
    "top": { "classes": [
      { "class": "voice", "actions": ["service-policy mid"] },
      { "class": "class-default", "actions": ["service-policy leaf"] }
    ] },
    "mid": { "classes": [
      { "class": "x", "actions": ["service-policy leaf"] }
    ] },
    "leaf": { "classes": [ { "class": "y", "actions": ["set qos-group 3"] } ] }
  }
})");
    cfg["policy_maps"].update(edge_policy_maps());
    return cfg;
}

class PolicyTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        set_config(initial_config());
    }
    // The configuration SetUp() loads; a fixture with policies of its own returns them here.
    virtual plat::json initial_config() const { return example_config(); }
    // Writes `cfg` as config.json and makes the library read it; fails the test when refused.
    void set_config(const plat::json &cfg)
    {
        plat::doc_save("config", cfg);
        std::string err;
        ASSERT_TRUE(qc::store_reload(&err)) << err;
    }
    // The top-level handle of the newest version of `name`.
    const void *handle(const std::string &name)
    {
        auto p = qc::store_policy(name);
        return p ? p->top : nullptr;
    }
};

} // namespace policy_test
