// Policies in the configuration format for the verifier's tests: one small policy per admission
// rule, read through the policy client library from a fresh runtime directory, with the two ways
// the agent verifies them: the per-class admission walk the resolver makes and the verification
// through the library with the agent's four checks.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/policy/qos_ea_verify.h"
#include "common/im_msg.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "tests/platform/policy_fixture.h"

namespace verify_test
{

// Policies name their class maps in "class" and their children in "service-policy", so a hierarchy
// is followed from name to name: "plain-3level" leads to "mid-child" and then "leaf", which makes
// three levels, and "top4" reaches "leaf" through "mid4" and "low4", which makes four. Several
// parents share a child. Changing "leaf" alters "two-level", "default-parent" and "not-parent" as
// well as the deeper chains, so add a new policy map instead of bending a shared one to a new
// test.
inline plat::json verify_config()
{
    // The document is parsed when the function runs, so a slip in the JSON shows up as a failing
    // test and not as a build error. Class maps and policy maps are separate objects, which is why
    // "vpls-any" can name one of each. Classes are arrays, so their order is kept, and it matters:
    // the pair type is learned from the first class. A policer is a plain string when it has just
    // a rate, and an object when it needs colours or several result actions, as in "three-marks",
    // whose third mark is the policer's exceed action.
    return plat::json::parse(R"({
  "access_lists": {},
  "class_maps": {
    "voice": { "match": ["dscp ef"] },
    "prec2": { "match": ["precedence 2"] },
    "tc3": { "match": ["traffic-class 3"] },
    "flow": { "match": ["flow-key 5-tuple"] },
    "flow-exp": { "mode": "match-all", "match": ["flow-key 5-tuple",
                                                  "mpls experimental topmost 3"] },
    "cos5": { "match": ["cos 5"] },
    "vlan": { "match": ["vlan 100"] },
    "vpls2": { "mode": "match-all", "match": ["vpls multicast", "vpls broadcast"] },
    "vpls-any": { "match": ["vpls multicast", "vpls broadcast"] },
    "admit": { "match": ["cac admit local"] },
    "admit-exp": { "match": ["cac admit local", "mpls experimental topmost 3"] },
    "not-dscp": { "match": ["not dscp 10"] },
    "green": { "match": ["dscp 10"] },
    "green-two": { "match": ["dscp 10 12"] },
    "green-vlan": { "match": ["vlan 5"] },
    "green-cos": { "match": ["cos 1"] },
    "yellow": { "match": ["dscp 12"] },
    "two": { "match": ["dscp 10", "cos 1"] },
    "disc": { "match": ["discard-class 1"] },
    "mac": { "match": ["destination-address mac 00:11:22:33:44:55"] }
  },
  "policy_maps": {
    "flat": { "classes": [
      { "class": "voice", "actions": ["priority level 1", "police rate 10 mbps"] },
      { "class": "class-default", "actions": ["bandwidth remaining ratio 1"] } ] },
    "wred8": { "classes": [ { "class": "class-default", "actions": [
      "random-detect dscp 0 1 ms 2 ms", "random-detect dscp 1 1 ms 2 ms",
      "random-detect dscp 2 1 ms 2 ms", "random-detect dscp 3 1 ms 2 ms",
      "random-detect dscp 4 1 ms 2 ms", "random-detect dscp 5 1 ms 2 ms",
      "random-detect dscp 6 1 ms 2 ms", "random-detect dscp 7 1 ms 2 ms"] } ] },
    "wred7": { "classes": [ { "class": "class-default", "actions": [
      "random-detect dscp 0 1 ms 2 ms", "random-detect dscp 1 1 ms 2 ms",
      "random-detect dscp 2 1 ms 3 ms", "random-detect dscp 3 1 ms 3 ms",
      "random-detect dscp 4 2 ms 3 ms", "random-detect dscp 5 2 ms 3 ms",
      "random-detect dscp 6 2 ms 3 ms"] } ] },
    "wred-ecn": { "classes": [ { "class": "class-default", "actions": [
      "random-detect dscp 0 1 ms 2 ms", "random-detect ecn"] } ] },
    "mark-parent": { "classes": [ { "class": "class-default",
      "actions": ["set dscp 10", "service-policy mark-child"] } ] },
    "mark-child": { "classes": [ { "class": "prec2", "actions": ["set precedence 3"] } ] },
    "tunnel-parent": { "classes": [ { "class": "class-default",
      "actions": ["set dscp 10", "service-policy tunnel-child"] } ] },
    "tunnel-child": { "classes": [ { "class": "prec2", "actions": ["set precedence tunnel 3"] } ] },
    "three-marks": { "classes": [ { "class": "voice", "actions": ["set dscp 10", "set cos 1",
      { "police": { "rate": "10 mbps", "exceed-action": ["set qos-group 3"] } }] } ] },
    "prio3": { "classes": [ { "class": "voice", "actions": ["priority level 3"] } ] },
    "prio4": { "classes": [ { "class": "voice", "actions": ["priority level 4"] } ] },
    "prio3-wred": { "classes": [ { "class": "voice",
      "actions": ["priority level 3", "random-detect dscp 46 1 ms 2 ms"] } ] },
    "cac-parent": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps", "service-policy cac-child"] } ] },
    "cac-child": { "classes": [ { "class": "admit", "actions": ["set dscp 10"] } ] },
    "cac-parent3": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps", "service-policy cac-child3"] } ] },
    "cac-child3": { "classes": [ { "class": "admit", "actions": ["set dscp 10"] },
                                 { "class": "voice", "actions": ["set dscp 12"] } ] },
    "cac-top": { "classes": [ { "class": "admit", "actions": ["set dscp 10"] } ] },
    "cac-police": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps", "police rate 10 mbps"] } ] },
    "cac-default-police": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps",
                  "service-policy cac-child-police"] } ] },
    "cac-child-police": { "classes": [ { "class": "admit", "actions": ["set dscp 10"] },
      { "class": "class-default", "actions": ["police rate 1 mbps"] } ] },
    "cac-exp-parent": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps", "service-policy cac-exp-child"] } ] },
    "cac-exp-child": { "classes": [ { "class": "admit-exp", "actions": ["set dscp 10"] } ] },
    "cac-gp": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps", "service-policy cac-gp-mid"] } ] },
    "cac-gp-mid": { "classes": [ { "class": "voice", "actions": ["service-policy cac-gp-leaf"] } ] },
    "cac-gp-leaf": { "classes": [ { "class": "prec2", "actions": ["set dscp 10"] } ] },
    "cac-only": { "classes": [ { "class": "class-default",
      "actions": ["admission-control rate 10 mbps flow-rate 1 mbps"] } ] },
    "color-differ": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "conform-color": "green", "exceed-color": "green-cos" } }] } ] },
    "color-ok": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "conform-color": "green", "exceed-color": "yellow" } }] } ] },
    "color-two": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "conform-color": "two" } }] } ] },
    "color-values": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "conform-color": "green-two" } }] } ] },
    "color-vlan": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "conform-color": "green-vlan" } }] } ] },
    "tc-under-police": { "classes": [ { "class": "class-default",
      "actions": ["police rate 100 mbps", "service-policy tc-child"] } ] },
    "tc-child": { "classes": [ { "class": "voice", "actions": ["set traffic-class 3"] } ] },
    "prio-3level": { "classes": [ { "class": "voice",
      "actions": ["priority level 1", "service-policy mid-child"] } ] },
    "mid-child": { "classes": [ { "class": "prec2", "actions": ["service-policy leaf"] } ] },
    "plain-3level": { "classes": [ { "class": "class-default",
      "actions": ["shape average 1 gbps", "service-policy mid-child"] } ] },
    "leaf": { "classes": [ { "class": "voice", "actions": ["bandwidth 10 percent"] } ] },
    "police-3": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "exceed-action": ["set dscp 1", "set cos 1", "drop"] } }] } ] },
    "conform-aware": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "child-conform-aware": true } }] } ] },
    "bucket-refer": { "classes": [
      { "class": "voice", "actions": ["police rate 10 mbps bucket define b1"] },
      { "class": "prec2", "actions": ["police bucket refer b1"] } ] },
    "percent-child-parent": { "classes": [ { "class": "class-default",
      "actions": ["bandwidth remaining ratio 1", "service-policy percent-child"] } ] },
    "percent-shaped-parent": { "classes": [ { "class": "class-default",
      "actions": ["shape average 10 mbps", "service-policy percent-child"] } ] },
    "percent-child": { "classes": [ { "class": "voice", "actions": ["police rate 10 percent"] } ] },
    "top-percent": { "classes": [ { "class": "voice", "actions": ["police rate 10 percent"] } ] },
    "encap": { "classes": [ { "class": "voice", "actions": ["encap-sequence"] } ] },
    "not-flat": { "classes": [ { "class": "not-dscp", "actions": ["set dscp 1"] } ] },
    "not-parent": { "classes": [ { "class": "not-dscp", "actions": ["service-policy leaf"] } ] },
    "two-level": { "classes": [ { "class": "voice", "actions": ["service-policy leaf"] } ] },
    "default-parent": { "classes": [ { "class": "class-default",
      "actions": ["shape average 1 gbps", "service-policy leaf"] } ] },
    "vpls-all": { "classes": [ { "class": "vpls2", "actions": ["set dscp 1"] } ] },
    "vpls-any": { "classes": [ { "class": "vpls-any", "actions": ["set dscp 1"] } ] },
    "ubrl": { "classes": [ { "class": "flow", "actions": ["police rate 1 mbps"] } ] },
    "ubrl-percent": { "classes": [ { "class": "flow", "actions": ["police rate 1 percent"] } ] },
    "ubrl-shape": { "classes": [ { "class": "flow", "actions": ["shape average 1 mbps"] } ] },
    "ubrl-exp": { "classes": [ { "class": "flow-exp", "actions": ["police rate 1 mbps"] } ] },
    "no-queue": { "classes": [ { "class": "class-default", "actions": ["police rate 1 mbps"] } ] },
    "top4": { "classes": [ { "class": "class-default", "actions": ["service-policy mid4"] } ] },
    "mid4": { "classes": [ { "class": "class-default", "actions": ["service-policy low4"] } ] },
    "low4": { "classes": [ { "class": "class-default", "actions": ["service-policy leaf"] } ] },
    "tc-queuing": { "classes": [ { "class": "tc3", "actions": ["shape average 100 mbps"] } ] },
    "tc-mark": { "classes": [ { "class": "voice", "actions": ["set traffic-class 3"] } ] },
    "flow-only": { "classes": [ { "class": "flow", "actions": ["police rate 1 mbps"] } ] },
    "set-cos": { "classes": [ { "class": "voice", "actions": ["set cos 1"] } ] },
    "police-qos-group": { "classes": [ { "class": "voice", "actions": [
      { "police": { "rate": "10 mbps", "conform-action": ["set qos-group 1"] } }] } ] },
    "qlimit-top": { "classes": [ { "class": "class-default", "actions": ["queue-limit 5 ms"] } ] },
    "qlimit-parent": { "classes": [ { "class": "class-default",
      "actions": ["shape average 10 mbps", "service-policy qlimit-child"] } ] },
    "qlimit-child": { "classes": [ { "class": "voice", "actions": ["queue-limit 5 ms"] } ] },
    "shape-only": { "classes": [ { "class": "class-default", "actions": ["shape average 10 mbps"] } ] },
    "shape-percent": { "classes": [ { "class": "class-default", "actions": ["shape average 50 percent"] } ] },
    "vlan-match": { "classes": [ { "class": "vlan", "actions": ["set dscp 1"] } ] },
    "pps": { "classes": [ { "class": "voice", "actions": ["police rate 1000 pps"] } ] },
    "prio-default": { "classes": [ { "class": "class-default", "actions": ["priority level 1"] } ] },
    "set-exp-imp": { "classes": [ { "class": "voice",
      "actions": ["set mpls experimental imposition 3"] } ] },
    "set-dei": { "classes": [ { "class": "voice", "actions": ["set dei 1"] } ] },
    "disc-match": { "classes": [ { "class": "disc", "actions": ["set dscp 1"] } ] },
    "mac-match": { "classes": [ { "class": "mac", "actions": ["set dscp 1"] } ] },
    "root-match-2level": { "classes": [ { "class": "voice", "actions": ["service-policy mark-leaf"] } ] },
    "mark-leaf": { "classes": [ { "class": "voice", "actions": ["set dscp 1"] } ] },
    "cos-match": { "classes": [ { "class": "cos5", "actions": ["set dscp 1"] } ] }
  }
})");
}

// A fresh runtime directory holding verify_config(), engine type 3 and the default card.
class VerifyTest : public policy_test::PolicyTest
{
  protected:
    // The base goes first because it prepares the runtime directory from which the policies are
    // read. Fixtures derived from this one must likewise call this method before changing any
    // setting of their own.
    void SetUp() override
    {
        PolicyTest::SetUp();
        // Gives every test the same starting engine. Tests that need another type set it in their
        // body, as the rows with engine 1 do, and so override this value after SetUp.
        qos_engine_set_type(3);
    }
    // Undoes SetUp in reverse order: the engine settings are dropped while the runtime directory
    // still belongs to this test, and the base cleans up last.
    void TearDown() override
    {
        // The engine type is set through a free function and is not held in the fixture, so
        // destroying the fixture would not reset it. Without this call, a type chosen in a test
        // body could reach a suite that does not set one.
        qos_engine_clear_settings();
        PolicyTest::TearDown();
    }
    // Replaces the base's configuration with the policies above. The document is built afresh and
    // returned by value, so a test that changes its copy does not affect another test.
    plat::json initial_config() const override { return verify_config(); }
    // The top-level handle of policy map `name`; fails the test when it is not configured.
    const void *handle(const std::string &name)
    {
        // The qualified name is required. This method hides the base's `handle`, so an unqualified
        // call would find this one again and recurse without end.
        const void *top = PolicyTest::handle(name);
        // A fatal assertion can't be used here because the function returns a value. The test is
        // marked as failed and runs on with a null handle, so when a policy name is misspelt, look
        // at this message first and not at the wrong code reported after it.
        EXPECT_NE(top, nullptr) << name;
        return top;
    }
    // Writes card.json with `card_type` and the engine section `engine`.
    static void card(uint32_t card_type, const plat::json &engine = plat::json::object())
    {
        // Large enough for any 32-bit value: "0x", at most eight hex digits and the terminator
        // take 11 bytes.
        char type[16];
        // The card type is stored as text in hexadecimal, so 0x3d0 becomes the string "0x3d0" and
        // not the number 976.
        std::snprintf(type, sizeof(type), "0x%x", card_type);
        // Saves a complete document, so nothing from an earlier call survives. After card(0x3d0,
        // {{"vlan_match", "none"}}), a plain card(0x3e0) leaves an empty engine section and not
        // the old "vlan_match". A test that needs two engine settings together has to pass both in
        // one call. The method is static because it touches no member of the fixture, but it
        // should run after SetUp, when the test's own runtime directory is in place.
        plat::doc_save("card", {{"node", {{"card_type", type}}}, {"engine", engine}});
    }
};

} // namespace verify_test
