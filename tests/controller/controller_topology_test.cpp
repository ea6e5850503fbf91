// The controller builds the CPU topology of the architecture details with the topology
// plug-in of the core library, through the collection driver of the demo machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "controller/controller.h"
#include "controller/identification_test_support.h"
#include "framework/plugin_environment.h"

namespace {

class ControllerTopologyTest : public pwr::test::IdentificationTest {
  protected:
    ControllerTopologyTest() { openCollectionDriver(nullptr, m_metadata, nullptr); }
    ~ControllerTopologyTest() override { Controller::releaseInstance(); }

    // The shipped platforms and the demo platform's architecture details as constants.
    void parseDetails() {
        std::ifstream in(pwr::test::archDetailsFixture());
        std::string text;
        for (std::string line; std::getline(in, line);) {
            text += line + "\n";
        }
        const std::string config = pwr::test::writeConfig(m_dir, "details.txt", text);
        ASSERT_EQ(parse({pwr::test::shippedPlatforms(m_dir), config}), 0);
        m_metadata.platformName = "FMS=VESSAMOR";
    }

    pwr::test::ScopedEnvVar m_base{"PAVRIT_BASE_DIR", pwr::test::binDir() + "/"};
};

TEST_F(ControllerTopologyTest, TheDemoMachineHasOnePackageFourCoresAndEightThreads) {
    parseDetails();
    Controller* controller = Controller::instance();
    ASSERT_EQ(controller->init(), 0) << errors();
    m_env.errors().clear();
    ASSERT_EQ(controller->getArchDetails(parser(), m_metadata), 0) << errors();
    const pwr::TopTree& tree = m_metadata.getCPUTopology();
    EXPECT_EQ(tree.getNumPackages(), 1u);
    EXPECT_EQ(tree.getNumModules(), 4u);  // one core per module on this platform
    EXPECT_EQ(tree.getNumCores(), 4u);
    EXPECT_EQ(tree.getNumThreads(), 8u);
    EXPECT_EQ(m_env.env().getPreCollectionTopology(), &m_metadata.cpuTopology);
    const std::vector<std::string> codes = pwr::test::requestCodes(log("pavritdrv"));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "0x9C402418"), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "0x9C40241C"), 1);
    EXPECT_EQ(errors(), "");
}

}  // namespace
