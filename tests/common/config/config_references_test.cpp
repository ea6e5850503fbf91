#include "config/config_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace pwr {

namespace {

// One feature's values and operations as the shipped configuration gives them, in small: a
// level list of located messages, a denominator table of counters, state lists with their
// fields, a counter table by tag and one by id, inferred states and device addresses.
struct ReferenceFixture {
    std::vector<FeatureConstant> constants;
    std::vector<FeatureOperation> operations;
};

ReferenceFixture referenceFixture() {
    ReferenceFixture fixture;
    fixture.constants = {
        {"P", "ACT_LEVEL1_LEVEL-MSGS", "XHCI,SATA"},
        {"P", "ACT_LEVEL-ORDER_VALUE", "LEVEL1"},
        {"P", "ACT_XHCI_PWRM-MMIO_OFFSET", "0x1950"},
        {"P", "ACT_XHCI_METHOD-METADATA", "DIFF"},
        {"P", "ACT_SATA_PWRM-MMIO_OFFSET", "0x1954"},
        {"P", "ACT_SATA_METHOD-METADATA", "DIFF"},
        {"P", "ACT_PMC_METHOD-METADATA", "WALLTIME-SLP-S0"},
        {"P", "ACT_PMC+X_DENOMINATOR-TABLE", "PMC,XHCI"},
        {"P", "ACT_TSC_DENOMINATOR-TABLE", "NONE"},
        {"P", "ACT_LISTS_CSTATES-LIST", "Pkg,Gt"},
        {"P", "ACT_LISTS_PKG-LSB", "4"},
        {"P", "ACT_LISTS_PKG-MSB", "6"},
        {"P", "ACT_LISTS_PKG-STATES", "C0,C2"},
        {"P", "ACT_LISTS_GT-LSB", "8"},
        {"P", "ACT_LISTS_GT-MSB", "11"},
        {"P", "ACT_LISTS_GT-STATES", "RC0,RC6"},
        {"P", "ACT_BLOCK-GT-COUNTER0_BITS", "31:0"},
        {"P", "ACT_WAKE-TIMER-COUNTER1_BITS", "31:0"},
        {"P", "LPSS-LTR_LPSS-LTR_DEV1", "0:21:0"},
        {"P", "LPSS-LTR_LPSS-LTR_DEV2", "0:30:0"},
        {"P", "HW-CPU-CSTATE_INFERRED-STATES_VALUE", "CC1,PC0"},
        {"P", "MODULE-CSTATE_INFERRED_INFERRED-STATE", "C0"},
        {"P", "DBG_TABLE:BLOCKERS:Blockers_IDS", "1,2"},
    };
    fixture.operations = {
        {"P", "ACT_COUNTER0_AGGR-TELEM"},       {"P", "ACT_COUNTER1_AGGR-TELEM"},
        {"P", "HW-CPU-CSTATE_CC6_MSR"},         {"P", "HW-CPU-CSTATE_PC2_MSR"},
        {"P", "MODULE-CSTATE_Module0-C1_MMIO"}, {"P", "MODULE-CSTATE_Module0-C6_MMIO"},
        {"P", "DBG_BLK:1:LTR_MMIO", "DBG_BLOCKERS"},  {"P", "DBG_BLK:2:DMI_MMIO", "DBG_BLOCKERS"},
        {"P", "DBG_BLK:3:GBE_MMIO", "DBG_OTHERS"},
    };
    return fixture;
}

TEST(FeatureReferencesTest, NamesOfWhatTheFeatureOffersAreTaken) {
    const ReferenceFixture fixture = referenceFixture();
    test::ScopedEnvironment scope;
    EXPECT_TRUE(checkFeatureReferences("f", fixture.constants, fixture.operations)) << scope.errors().text();
}

// Each value naming what the feature does not offer, or naming one thing twice, refuses the
// feature in one line that names the key and the value.
TEST(FeatureReferencesTest, ANameOfNothingOrATwiceNamedThingRefusesTheFeatureNamingTheKey) {
    const struct {
        const char* key;
        const char* value;  // the constant's new value, or its new key after "key:"
        const char* said;
    } cases[] = {
        {"ACT_LEVEL1_LEVEL-MSGS", "XHCI,SATA,NOPE", "P_ACT_LEVEL1_CONSTANT_LEVEL-MSGS=XHCI,SATA,NOPE names NOPE"},
        {"ACT_LEVEL1_LEVEL-MSGS", "XHCI,XHCI", "names XHCI twice"},
        {"ACT_LEVEL-ORDER_VALUE", "LEVEL1,LEVEL3", "P_ACT_LEVEL-ORDER_CONSTANT_VALUE=LEVEL1,LEVEL3 names LEVEL3, which is no level"},
        {"ACT_PMC+X_DENOMINATOR-TABLE", "PMC,NOPE", "P_ACT_PMC+X_CONSTANT_DENOMINATOR-TABLE=PMC,NOPE names NOPE"},
        {"ACT_LISTS_CSTATES-LIST", "Pkg,Gt,Media", "names the list MEDIA without its key MEDIA-LSB"},
        {"ACT_LISTS_CSTATES-LIST", "Pkg,Gt,pkg", "names the list PKG twice"},
        {"ACT_WAKE-TIMER-COUNTER1_BITS", "key:ACT_WAKE-TIMER-COUNTER5_BITS",
         "P_ACT_WAKE-TIMER-COUNTER5_CONSTANT_BITS=31:0 lists COUNTER5, which no operation"},
        {"LPSS-LTR_LPSS-LTR_DEV2", "0:21:0", "P_LPSS-LTR_LPSS-LTR_CONSTANT_DEV2=0:21:0 is the device"},
        {"HW-CPU-CSTATE_INFERRED-STATES_VALUE", "CC6,PC0", "infers CC6, a state a counter measures"},
        {"MODULE-CSTATE_INFERRED_INFERRED-STATE", "C9", "INFERRED-STATE=C9 names C9, which is no state"},
        {"MODULE-CSTATE_INFERRED_INFERRED-STATE", "C6", "names C6, a state a counter measures"},
        // A table by id: an id its message does not read (another message's), an id twice, a
        // message the feature does not read.
        {"DBG_TABLE:BLOCKERS:Blockers_IDS", "1,3",
         "P_DBG_TABLE:BLOCKERS:Blockers_CONSTANT_IDS=1,3 lists 3, which is no counter id the message BLOCKERS reads"},
        {"DBG_TABLE:BLOCKERS:Blockers_IDS", "1,x", "lists x, which is no counter id"},
        {"DBG_TABLE:BLOCKERS:Blockers_IDS", "2,2", "lists 2 twice"},
        {"DBG_TABLE:BLOCKERS:Blockers_IDS", "key:DBG_TABLE:NOPE:Blockers_IDS",
         "is a table of the message NOPE, which the feature does not read"},
    };
    for (const auto& c : cases) {
        ReferenceFixture fixture = referenceFixture();
        bool found = false;
        for (FeatureConstant& constant : fixture.constants) {
            if (constant.key == c.key) {
                const std::string value = c.value;
                (value.rfind("key:", 0) == 0 ? constant.key : constant.value) =
                    value.rfind("key:", 0) == 0 ? value.substr(4) : value;
                found = true;
            }
        }
        ASSERT_TRUE(found) << c.key;
        test::ScopedEnvironment scope;
        EXPECT_FALSE(checkFeatureReferences("f", fixture.constants, fixture.operations)) << c.key << "=" << c.value;
        const std::string said = scope.errors().text();
        EXPECT_NE(said.find(std::string("ERROR: f: ")), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("; the feature is not collected.\n"), std::string::npos) << said;
    }
}

}  // namespace

}  // namespace pwr
