// Reading the "connectedStandby" section of a machine model. Internal to libPVOS.
#pragma once
#include <string>

#include "os/connected_standby.h"
#include "os/model_reader.h"
#include "os/standby_timeline.h"

namespace pwr::os::model {

ConnectedStandbyModel readConnectedStandby(const Json& section, const std::string& path);
std::vector<StandbyTimelineStep> readStandbyTimeline(const Json& section, const std::string& path);

}  // namespace pwr::os::model
